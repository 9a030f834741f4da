// Command URLs: CGI path, "?cmd=", the command with "+" between its words,
// then the hello fields and the protocol level.
#include "client/url.h"

#include "client/messages.h"

namespace cddb {

// Picks the command text by message code, adds its arguments and closes with HelloTail. Names,
// category and disc id pass through PercentEncode one by one before the plus signs join them, so a
// space inside a name becomes %20 and does not split it into two words. A code without a command
// here, or a query without its block, gives an empty string.
std::string PercentEncode(std::string_view value) {
    static const char hex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(value.size());
    // The unsigned type keeps c >> 4 within 0 to 15 for bytes above 127: 0xE9 becomes "%E9".
    for (unsigned char c : value) {
        bool unreserved = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                          c == '-' || c == '.' || c == '_' || c == '~';
        if (unreserved) {
            out += static_cast<char>(c);
        } else {
            out += '%';
            out += hex[c >> 4];
            out += hex[c & 15];
        }
    }
    return out;
}

std::string HelloTail(const CddbRequest &r) {
    return "&hello=" + PercentEncode(r.userName) + "+" + PercentEncode(r.hostName) + "+" +
           PercentEncode(kClientName) + "+" + PercentEncode(kClientVersion) +
           "&proto=" + std::to_string(r.protocolLevel);
}

namespace {
std::string Hex8(uint32_t v) {
    static const char hex[] = "0123456789abcdef";
    std::string s(8, '0');
    // Fills from the right and keeps leading zeros, so 0xa0b gives "00000a0b".
    for (int i = 7; i >= 0; --i, v >>= 4) s[i] = hex[v & 15];
    return s;
}
} // namespace

std::string ComposeCommandUrl(const CddbRequest &r, uint32_t code, const CddbQueryBlock *q,
                              std::string_view category, std::string_view discid) {
    std::string url = r.cgiPath;
    switch (code) {
    case ClientMsgWhom: url += "?cmd=whom"; break;
    case ClientMsgVer: url += "?cmd=ver"; break;
    case ClientMsgQuery: {
        if (!q) return {};
        const int32_t n = (*q)[1];
        url += "?cmd=cddb+query+" + Hex8(static_cast<uint32_t>((*q)[0])) + "+" + std::to_string(n) + "+";
        // The kMaxTracks bound limits the reads whatever count the block claims. Two tracks at 150
        // and 9000 with 240 in the last slot end the command in "+2+150+9000+240".
        for (int32_t i = 0; i < n && i < kMaxTracks; ++i) url += std::to_string((*q)[2 + i]) + "+";
        url += std::to_string((*q)[102]);
        break;
    }
    case ClientMsgRead:
        url += "?cmd=cddb+read+" + PercentEncode(category) + "+" + PercentEncode(discid);
        break;
    case ClientMsgMotd: url += "?cmd=motd"; break;
    case ClientMsgHelp: url += "?cmd=help"; break;
    case ClientMsgLscat: url += "?cmd=cddb+lscat"; break;
    case ClientMsgSites: url += "?cmd=sites"; break;
    case ClientMsgStat: url += "?cmd=stat"; break;
    default: return {};
    }
    return url + HelloTail(r);
}

} // namespace cddb
