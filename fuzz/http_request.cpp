// Fuzz target: the pure parts of an HTTP request: URL splitting, Base64 of
// the credentials in both of its forms, and the request text.
#include "fuzz_target.h"
#include "http/base64.h"
#include "http/http_request.h"

#include <memory>

namespace {

using cddb::fuzz::UpToNul;
using std::string_view;

// Strict decoder that does not use the library's own code, so an encoder mistake cannot cancel
// itself out. Malformed text fails a check instead of returning an error. Each four characters
// gather into 24 bits: "TWE=" gives 19, 22, 4 and a pad, so group is 0x4D6100, and with one pad
// only the top two bytes, "Ma", are kept.
std::string DecodeBase64(string_view text) {
    static constexpr string_view kAlphabet =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    FUZZ_CHECK(text.size() % 4 == 0);
    std::string out;
    for (std::size_t i = 0; i < text.size(); i += 4) {
        uint32_t group = 0;
        int pad = 0;
        for (std::size_t k = 0; k < 4; ++k) {
            const char c = text[i + k];
            if (c == '=') {
                FUZZ_CHECK(i + 4 == text.size() && k >= 2); // padding only at the end
                ++pad;
                // A pad still shifts six zero bits in, so the real bytes stay at the positions the
                // output loop reads.
                group <<= 6;
                continue;
            }
            // Once a pad is seen, only further pads may follow in the group: "TQ=a" fails here.
            FUZZ_CHECK(pad == 0);
            const std::size_t v = kAlphabet.find(c);
            FUZZ_CHECK(v != string_view::npos);
            group = group << 6 | static_cast<uint32_t>(v);
        }
        for (int k = 0; k < 3 - pad; ++k) out += static_cast<char>(group >> (16 - 8 * k) & 0xFF);
    }
    return out;
}

// Encodes the same bytes through the buffer function, the whole-string encoder and the
// byte-by-byte encoder; all three must agree, and the text must decode back to the input.
void CheckBase64(string_view bytes) {
    // Exactly the promised room, so that one byte more is caught.
    const std::size_t length = cddb::Base64Length(bytes.size());
    const auto buffer = std::make_unique<char[]>(length + 1);
    cddb::Base64Encode(bytes, buffer.get());
    const string_view written(buffer.get(), length);
    FUZZ_CHECK(buffer[length] == '\0' && written.find('\0') == string_view::npos);
    FUZZ_CHECK(DecodeBase64(written) == bytes);

    cddb::CBase64Encoder encoder;
    FUZZ_CHECK(encoder.Encode(bytes) == written);
    cddb::CBase64Encoder stepwise;
    std::string quads;
    char quad[4];
    const auto takeQuad = [&] {
        stepwise.GetQuad(quad);
        quads.append(quad, 4);
    };
    // A quad is taken as soon as PutByte reports one. Four input bytes give one quad here and a
    // second, padded one after Flush.
    for (char c : bytes)
        if (stepwise.PutByte(static_cast<uint8_t>(c))) takeQuad();
    FUZZ_CHECK(stepwise.Flush() == (bytes.size() % 3 != 0));
    if (bytes.size() % 3 != 0) takeQuad();
    FUZZ_CHECK(quads == written);
}

void CheckSplitUrl(string_view text) {
    const cddb::UrlParts parts = cddb::SplitUrl(text);
    // Nothing after a NUL counts.
    const cddb::UrlParts cut = cddb::SplitUrl(UpToNul(text));
    FUZZ_CHECK(parts.host == cut.host && parts.port == cut.port && parts.path == cut.path &&
               parts.credentials == cut.credentials);

    string_view t = UpToNul(text);
    if (const std::size_t scheme = t.find("://"); scheme != string_view::npos) t.remove_prefix(scheme + 3);
    FUZZ_CHECK(parts.path.starts_with('/'));
    FUZZ_CHECK(t.find('/') == string_view::npos ? parts.path == "/" : t.ends_with(parts.path));
    FUZZ_CHECK(parts.host.find_first_of("/:") == std::string::npos);
    FUZZ_CHECK(parts.credentials.find_first_of("/@") == std::string::npos);
    FUZZ_CHECK(t.starts_with(parts.credentials));
    const string_view authority = t.substr(0, t.find('/'));
    const bool hasAt = authority.find('@') != string_view::npos;
    // The checks above make the credentials a prefix of the authority that stops before its first
    // '@', so skipping one more character stays in range.
    const string_view hostPort = authority.substr(hasAt ? parts.credentials.size() + 1 : 0);
    const std::size_t colon = hostPort.find(':');
    if (colon == string_view::npos) {
        FUZZ_CHECK(parts.port == 80);
    } else {
        // A short number is read as written; a negative one wraps.
        string_view digits = hostPort.substr(colon + 1);
        const bool negative = digits.starts_with('-');
        if (negative) digits.remove_prefix(1);
        digits = digits.substr(0, digits.find_first_not_of("0123456789"));
        // Nine digits at most fit an int32_t, so stoi cannot throw. No digits count as 0, and "-1"
        // is expected as 4294967295.
        if (digits.size() <= 9 && hostPort.substr(colon + 1).find_first_of(" \t\n\v\f\r+") != 0) {
            const int32_t value = digits.empty() ? 0 : std::stoi(std::string(digits));
            FUZZ_CHECK(parts.port == static_cast<uint32_t>(negative ? -value : value));
        }
    }
    FUZZ_CHECK(authority.find(parts.host) != string_view::npos);
}

void CheckRequestText(cddb::fuzz::Input &in) {
    const auto minor = static_cast<int32_t>(in.Word());
    const string_view target = in.Piece(), host = in.Piece(), credentials = in.Piece(), proxy = in.Piece();
    const string_view extra = in.Rest();
    const std::string text = cddb::ComposeRequestText(target, minor, host, credentials, proxy, extra);

    // The remainder takes the sign of minor, so -17 gives 7. Negating after the division also
    // avoids overflow for the smallest int32_t.
    const int digit = minor % 10 < 0 ? -(minor % 10) : minor % 10;
    const std::string head = "GET " + std::string(target) + " HTTP/1." + std::to_string(digit) + "\r\nHost:" +
                             std::string(host) + "\r\n";
    FUZZ_CHECK(text.starts_with(head));
    FUZZ_CHECK(text.ends_with(std::string(extra) + "\r\n"));
    // What is left between the fixed head and the extra text with its closing CR LF: only the
    // credential lines, in the order of the loop below.
    string_view lines = string_view(text).substr(head.size(), text.size() - head.size() - extra.size() - 2);
    for (const auto &[name, value] : {std::pair{string_view("Authorization: Basic "), credentials},
                                      std::pair{string_view("Proxy-Authorization: Basic "), proxy}}) {
        // Empty credentials must produce no line; one written anyway would be left over and fail
        // the last check.
        if (value.empty()) continue;
        FUZZ_CHECK(lines.starts_with(name));
        const std::size_t end = lines.find("\r\n");
        FUZZ_CHECK(end != string_view::npos);
        FUZZ_CHECK(DecodeBase64(lines.substr(name.size(), end - name.size())) == value);
        lines.remove_prefix(end + 2);
    }
    FUZZ_CHECK(lines.empty());
}

} // namespace

CDDB_FUZZ_TARGET(http_request) {
    cddb::fuzz::Input in(data, size);
    const uint8_t mode = in.Byte();
    // Skips the mode byte, but not on empty input, where there is none to skip.
    const string_view rest(reinterpret_cast<const char *>(data) + (size ? 1 : 0), size ? size - 1 : 0);
    switch (mode % 3) {
    case 0: CheckSplitUrl(rest); break;
    case 1: CheckBase64(rest); break;
    default: CheckRequestText(in); break;
    }
    return 0;
}
