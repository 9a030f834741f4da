// Writing a caller's disc description as xmcd text, and the header block of
// its submission.
#include "xmcd/xmcd.h"

#include "base/product.h"
#include "base/text.h"
#include "base/toc.h"

#include <algorithm>

namespace cddb {

namespace {

// Lines are broken before the next character once they hold this many.
constexpr std::size_t kFoldColumn = 78;

void AppendInt(std::string &out, long long value) { out += std::to_string(value); }

bool HoldsLineBreak(std::string_view s) { return s.find_first_of("\r\n") != std::string_view::npos; }

} // namespace

void WriteXmcdField(std::string &out, std::string_view key, std::string_view value) {
    const std::size_t keyColumns = key.size() + 1;
    out += key;
    out += '=';
    std::size_t c = keyColumns;
    std::size_t j = 0;
    while (j < value.size()) {
        if (c >= kFoldColumn) {
            out += '\n';
            out += key;
            out += '=';
            c = keyColumns;
        }
        const char ch = value[j];
        if (ch == '\n') {
            out += "\\n";
            c += 2;
            ++j;
        } else if (ch == '\r' && j + 1 < value.size() && value[j + 1] == '\n') {
            ++j; // the LF writes the pair for both
        } else if (ch == '\\') {
            // Doubled so that the reader, which drops a backslash and keeps
            // what follows, gets it back; the pair is never split.
            out += "\\\\";
            c += 2;
            ++j;
        } else {
            // Plain characters up to the next CR, LF or backslash, or the fold.
            const std::size_t room = c < kFoldColumn ? kFoldColumn - c : 1; // a key past the fold: one a line
            const std::size_t limit = std::min(value.size(), j + room);
            std::size_t k = j + 1;
            while (k < limit && value[k] != '\n' && value[k] != '\r' && value[k] != '\\') ++k;
            const std::size_t run = k - j;
            out.append(value.substr(j, run));
            c += run;
            j += run;
        }
    }
    out += '\n';
}

void ComposeXmcd(std::string &out, const CddbSubmitRecord &record, uint32_t discid, int32_t revision) {
    static const int32_t kNoToc[kTocSize] = {};
    const int32_t *toc = record.toc ? record.toc : kNoToc;
    int32_t n = toc[0];
    if (n < 0) n = 0;
    if (n > kMaxTracks) n = kMaxTracks;

    out += "# xmcd\n#\n# Track frame offsets:\n";
    for (int32_t i = 0; i < n; ++i) {
        out += "#\t";
        // Wraps like the query's offsets instead of overflowing.
        AppendInt(out, static_cast<int32_t>(static_cast<uint32_t>(toc[1 + i]) + 150u));
        out += '\n';
    }
    out += "#\n# Disc length: ";
    AppendInt(out, DiscLengthSeconds(toc));
    out += " seconds\n#\n# Revision: ";
    AppendInt(out, static_cast<uint32_t>(revision));
    out += "\n# Submitted via: ";
    out += kClientName;
    out += ' ';
    out += kClientVersion;
    out += "\n#\n";
    out += "DISCID=";
    out += Hex8(discid);
    out += '\n';

    const std::string_view artist = OrEmpty(record.artist);
    const std::string_view title = OrEmpty(record.title);
    if (artist != title) {
        std::string dtitle(artist);
        dtitle += " / ";
        dtitle += title;
        WriteXmcdField(out, "DTITLE", dtitle);
    } else {
        WriteXmcdField(out, "DTITLE", artist);
    }
    WriteXmcdField(out, "DYEAR", OrEmpty(record.year));
    WriteXmcdField(out, "DGENRE", OrEmpty(record.genre));
    for (int32_t i = 0; i < n; ++i) WriteXmcdField(out, "TTITLE" + std::to_string(i), OrEmpty(record.ttitle[i]));
    WriteXmcdField(out, "EXTD", OrEmpty(record.extd));
    for (int32_t i = 0; i < n; ++i) WriteXmcdField(out, "EXTT" + std::to_string(i), OrEmpty(record.extt[i]));
    out += "PLAYORDER=\n";
}

std::optional<std::string> ComposeSubmitHeaders(std::string_view category, uint32_t discid,
                                                std::string_view userName, std::string_view hostName,
                                                int32_t protocolLevel) {
    // A line break in a value would start a header of the caller's choosing.
    if (HoldsLineBreak(category) || HoldsLineBreak(userName) || HoldsLineBreak(hostName)) return std::nullopt;
    std::string h;
    h += "Category: ";
    h += category;
    h += "\r\nDiscid: ";
    h += Hex8(discid);
    h += "\r\nUser-Email: ";
    h += userName;
    h += '@';
    h += hostName;
    h += "\r\nSubmit-Mode: submit\r\nCharset: ";
    h += protocolLevel >= kUtf8ProtocolLevel ? "UTF-8" : "ISO-8859-1";
    h += "\r\nX-Cddbd-Note: ";
    h += kClientName;
    h += " - ";
    h += kMakerAddress;
    h += "\r\n";
    return h;
}

} // namespace cddb
