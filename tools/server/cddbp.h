// The line protocol on its own port: a session's state, its lines and the
// replies to them, without any I/O so that tests and fuzzers drive it
// directly.
#pragma once

#include "commands.h"

#include <ctime>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace cddb::server {

struct CddbpSession {
    int level = 1;
    bool shookHands = false;
};

struct CddbpReply {
    std::string text;   // CR LF line ends, in the charset of the session's level
    bool close = false; // the connection ends once the reply is out
};

// The greeting: read only, since records are submitted over HTTP.
std::string CddbpBanner(std::string_view hostName, std::time_t now);
// The refusal a connection gets instead of the greeting when it is shed.
std::string CddbpBusyBanner(std::size_t allowed, std::size_t active);
// The same for a client over the cap of connections from one address.
std::string CddbpPerAddressBanner(std::size_t allowed);
// The refusal of a client the access rules deny.
std::string CddbpDeniedBanner();
// The line sent before an idle session is closed.
std::string CddbpTimeoutLine();
// The reply to a line over the limit.
std::string CddbpTooLongLine(std::size_t maxLineBytes);

// One command line, without its line end.
CddbpReply RunCddbpLine(const Database &db, CddbpSession &session, std::string_view line,
                        const ServerStatus &status);

// Splits the bytes of a session into command lines, CR LF or LF ended. A
// line longer than the limit is reported once and the rest of it dropped,
// so that what is held stays bounded.
class CddbpLineReader {
public:
    explicit CddbpLineReader(std::size_t maxLineBytes) : max_(maxLineBytes) {}
    enum class Next { Line, TooLong, None };
    // Takes bytes; call Take until it gives None before feeding more.
    void Feed(std::string_view bytes) { pending_.append(bytes); }
    Next Take(std::string &line);
    std::size_t Pending() const { return pending_.size(); }

private:
    std::size_t max_;
    std::string pending_;
    bool dropping_ = false;
};

// A whole session over the given input, as a client would see it: the
// banner, then the reply to each line, up to a closing reply.
std::string RunCddbpTranscript(const Database &db, std::string_view input, std::size_t maxLineBytes = 4096);
// The same with the input arriving in pieces, as reads of a socket give it.
std::string RunCddbpPieces(const Database &db, const std::vector<std::string_view> &pieces,
                           std::size_t maxLineBytes = 4096);

} // namespace cddb::server
