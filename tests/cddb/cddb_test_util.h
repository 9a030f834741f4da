// Owning handles for handler results, so that every test releases what it got
// through the base/results.h functions even when an assertion ends it early.
#pragma once

#include "base/results.h"
#include "cddb/handlers.h"

#include <string>
#include <vector>

namespace cddb::test {

using QueryPtr = QueryResultPtr;
using WhomPtr = WhomResultPtr;
using TextPtr = TextResultPtr;

inline std::vector<std::string> Log(const std::string &line) { return {line}; }

} // namespace cddb::test
