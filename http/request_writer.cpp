// Request text with Basic credentials in the function form of Base64.
#include "http/request_writer.h"

#include "http/base64.h"

namespace cddb {

namespace {
// The buffer is one byte longer than the encoded text, and that last byte is cut off again before
// the text goes into the header line.
void AppendBasic(std::string &text, std::string_view name, std::string_view credentials) {
    std::string encoded(Base64Length(credentials.size()) + 1, '\0');
    Base64Encode(credentials, encoded.data());
    encoded.resize(encoded.size() - 1);
    text += name;
    text += ": Basic ";
    text += encoded;
    text += "\r\n";
}
} // namespace

std::string WriteRequest(const HttpRequestSpec &spec) {
    std::string text;
    // Only an estimate to save reallocations: Base64 turns 3 bytes into 4, so twice the
    // credentials is enough.
    text.reserve(spec.target.size() + 2 * (spec.credentials.size() + spec.proxyCredentials.size()) +
                 spec.headerLines.size() + (spec.body ? spec.body->size() : 0) + 1024);
    // The remainder keeps the sign, so -11 gives -1 and then 1: one character from 0 to 9 in every
    // case.
    int32_t digit = spec.minorVersion % 10;
    if (digit < 0) digit = -digit;
    text += spec.method;
    text += ' ';
    text += spec.target;
    text += " HTTP/1.";
    text += static_cast<char>('0' + digit);
    text += "\r\n";
    if (spec.host) {
        text += "Host:";
        text += *spec.host;
        text += "\r\n";
    }
    if (!spec.credentials.empty()) AppendBasic(text, "Authorization", spec.credentials);
    if (!spec.proxyCredentials.empty()) AppendBasic(text, "Proxy-Authorization", spec.proxyCredentials);
    text += spec.headerLines;
    // A body that is set but empty still sends "Content-Length: 0"; an unset one sends no such
    // line.
    if (spec.body) text += "Content-Length: " + std::to_string(spec.body->size()) + "\r\n";
    text += "\r\n";
    if (spec.body) text += *spec.body;
    return text;
}

} // namespace cddb
