// The commands of the cddb.cgi script: from its cmd, hello and proto fields
// to the reply text.
#pragma once

#include "database.h"

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace cddb::server {

constexpr int kMaxProtocolLevel = 6;

struct CgiFields {
    std::optional<std::string> cmd;   // words separated by spaces, "+" already decoded
    std::optional<std::string> hello; // "user host client version"
    std::optional<std::string> proto; // absent means level 1
};

struct CgiReply {
    std::string body;  // CR LF line ends, in the charset below
    bool utf8 = false; // level 6; ISO-8859-1 below it
};

struct ServerStatus {
    std::size_t currentUsers = 1;
    std::size_t maxUsers = 1;
};

CgiReply RunCgiCommand(const Database &db, const CgiFields &fields, const ServerStatus &status = {});

// Printable ASCII of a client's text, cut short, for echoing in a reply.
std::string Echo(std::string_view text);

} // namespace cddb::server
