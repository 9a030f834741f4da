// Command URLs: CGI path, "?cmd=", the command with "+" between its words,
// then the hello fields and the protocol level.
#include "cddb/url.h"

#include "base/text.h"
#include "cddb/commands.h"

namespace cddb {

std::string PercentEncode(std::string_view value) {
    static const char hex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(value.size());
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

namespace {
// A hello field is one word: a blank would split it in two at the server
// (a Windows account "John Smith" gave five fields), so blanks go as "_".
std::string HelloField(std::string_view value) {
    std::string word(value);
    for (char &c : word)
        if (c == ' ' || c == '\t') c = '_';
    return PercentEncode(word);
}
} // namespace

std::string HelloTail(const CddbRequest &r) {
    return "&hello=" + HelloField(r.userName) + "+" + HelloField(r.hostName) + "+" +
           PercentEncode(kClientName) + "+" + PercentEncode(kClientVersion) +
           "&proto=" + std::to_string(r.protocolLevel);
}

std::string ComposeCommandUrl(const CddbRequest &r, uint32_t code, const CddbQueryBlock *q,
                              std::string_view category, std::string_view discid) {
    const Command *command = FindCommand(code);
    if (!command) return {};
    std::string url = r.cgiPath + "?cmd=";
    url += command->words;
    switch (command->form) {
    case CommandForm::Plain: break;
    case CommandForm::Query: {
        if (!q) return {};
        const int32_t n = (*q)[1];
        url += "+" + Hex8(static_cast<uint32_t>((*q)[0])) + "+" + std::to_string(n) + "+";
        for (int32_t i = 0; i < n && i < kMaxTracks; ++i) url += std::to_string((*q)[2 + i]) + "+";
        url += std::to_string((*q)[102]);
        break;
    }
    case CommandForm::Read: url += "+" + PercentEncode(category) + "+" + PercentEncode(discid); break;
    case CommandForm::Submit: return {};
    }
    return url + HelloTail(r);
}

} // namespace cddb
