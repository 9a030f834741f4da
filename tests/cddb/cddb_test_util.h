// Owning handles for handler results, so that every test releases what it got
// through the api/results.h functions even when an assertion ends it early.
#pragma once

#include "base/results.h"
#include "cddb/handlers.h"

#include <memory>
#include <string>
#include <vector>

namespace cddb::test {

struct QueryFree {
    void operator()(CddbQueryResult *r) const { FreeQueryResult(r); }
};
struct WhomFree {
    void operator()(CddbWhomResult *r) const { FreeWhomResult(r); }
};
struct TextFree {
    void operator()(char *t) const { FreeTextResult(t); }
};
using QueryPtr = std::unique_ptr<CddbQueryResult, QueryFree>;
using WhomPtr = std::unique_ptr<CddbWhomResult, WhomFree>;
using TextPtr = std::unique_ptr<char, TextFree>;

inline std::vector<std::string> Log(const std::string &line) { return {line}; }

} // namespace cddb::test
