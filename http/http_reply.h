// Splits a reply text into version, status code, reason phrase and body.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace cddb {

class CHttpReply {
public:
    explicit CHttpReply(std::string_view text) : text_(text) {}
    // False when the text lacks a CR LF, the two spaces of a status line, the
    // CR LF after them or the CR LF CR LF that ends the headers.
    bool Parse(int32_t &code, std::string &reason, std::string &version, std::string &body) const;

private:
    std::string text_;
};

} // namespace cddb
