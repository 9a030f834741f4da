// What the library tells a server about itself, and its built-in defaults.
#pragma once

#include "cddb_config.h"

#include <cstdint>

namespace cddb {

// The third and fourth hello fields, and the submission's "Submitted via".
constexpr const char *kClientName = "Quillfen";
constexpr const char *kClientVersion = "5.0.2.1";

// Build-time values (see the top build file).
constexpr const char *kDefaultServerHost = CDDB_DEFAULT_SERVER;
constexpr const char *kDefaultHostName = CDDB_DEFAULT_HOST_NAME;
constexpr const char *kDefaultUserName = CDDB_DEFAULT_USER_NAME;
constexpr const char *kMakerAddress = CDDB_MAKER_ADDRESS;

constexpr const char *kDefaultCgiPath = "/~cddb/cddb.cgi";
constexpr const char *kSubmitPath = "/~cddb/submit.cgi";
constexpr const char *kSubmitMethod = "POST";

// The "proto" field of every command; level 6 also submits UTF-8.
constexpr int32_t kDefaultProtocolLevel = 5;
constexpr int32_t kMinProtocolLevel = 1;
constexpr int32_t kMaxProtocolLevel = 6;
constexpr int32_t kUtf8ProtocolLevel = 6;

} // namespace cddb
