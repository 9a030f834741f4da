// Path-and-query text of each GET command.
#pragma once

#include "base/request.h"
#include "cddb/discid.h"

#include <string>
#include <string_view>

namespace cddb {

// Every byte but the unreserved ones (letters, digits, "-", ".", "_", "~")
// as %XX, so a value from a server or a host cannot change the command.
std::string PercentEncode(std::string_view value);

// "&hello=user+host+client+version&proto=level"
std::string HelloTail(const CddbRequest &request);

// The command text of a GET command (query needs the block, read the
// category and disc identifier); empty for any other code.
std::string ComposeCommandUrl(const CddbRequest &request, uint32_t code,
                              const CddbQueryBlock *query = nullptr,
                              std::string_view category = {}, std::string_view discid = {});

} // namespace cddb
