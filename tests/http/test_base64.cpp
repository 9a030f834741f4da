// Base64 of both forms: the RFC 4648 vectors, every byte value, and the
// encoder's group handling.
#include "http/base64.h"

#include <gtest/gtest.h>

#include <string>

namespace cddb {
namespace {

std::string ByRoutine(std::string_view in) {
    std::string out(Base64Length(in.size()) + 1, '#');
    Base64Encode(in, out.data());
    EXPECT_EQ(out.back(), '\0');
    out.pop_back();
    return out;
}

// Independent of the code under test: six bits per character.
std::string Decode(std::string_view text) {
    static const std::string alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    uint32_t bits = 0;
    int count = 0;
    for (char c : text) {
        if (c == '=') break;
        bits = (bits << 6) | static_cast<uint32_t>(alphabet.find(c));
        count += 6;
        if (count >= 8) {
            count -= 8;
            out += static_cast<char>((bits >> count) & 0xFF);
        }
    }
    return out;
}

struct Vector {
    std::string in;
    std::string out;
};

TEST(Base64, BothFormsGiveTheStandardEncoding) {
    const Vector vectors[] = {
        {"", ""},
        {"f", "Zg=="},
        {"fo", "Zm8="},
        {"foo", "Zm9v"},
        {"foob", "Zm9vYg=="},
        {"fooba", "Zm9vYmE="},
        {"foobar", "Zm9vYmFy"},
        {"Aladdin:open sesame", "QWxhZGRpbjpvcGVuIHNlc2FtZQ=="},
        {"user:", "dXNlcjo="},
        {"\xff", "/w=="},
        {"\xfb\xff", "+/8="},
        {"\x80\xff\xfe", "gP/+"},
        {"\xe9t\xe9", "6XTp"},
    };
    for (const Vector &v : vectors) {
        SCOPED_TRACE(v.out);
        EXPECT_EQ(ByRoutine(v.in), v.out);
        EXPECT_EQ(CBase64Encoder().Encode(v.in), v.out);
    }
}

TEST(Base64, EveryByteValueEncodesAsItsUnsignedValue) {
    std::string all;
    for (int b = 1; b < 256; ++b) all += static_cast<char>(b);
    // Every length, so that each byte value ends a group of each size.
    for (std::size_t length = 0; length <= all.size(); ++length) {
        const std::string in = all.substr(all.size() - length);
        const std::string routine = ByRoutine(in);
        ASSERT_EQ(CBase64Encoder().Encode(in), routine) << length;
        ASSERT_EQ(Decode(routine), in) << length;
        ASSERT_EQ(routine.size(), Base64Length(length));
    }
}

TEST(Base64, EncoderCompletesQuadsEveryThirdByteAndPadsOnFlush) {
    CBase64Encoder e;
    char quad[4];
    EXPECT_FALSE(e.Flush());
    EXPECT_FALSE(e.PutByte('f'));
    EXPECT_FALSE(e.PutByte('o'));
    EXPECT_TRUE(e.PutByte('o'));
    e.GetQuad(quad);
    EXPECT_EQ(std::string(quad, 4), "Zm9v");
    EXPECT_FALSE(e.Flush()); // the group is empty again

    EXPECT_FALSE(e.PutByte('b'));
    EXPECT_TRUE(e.Flush());
    e.GetQuad(quad);
    EXPECT_EQ(std::string(quad, 4), "Yg==");

    EXPECT_FALSE(e.PutByte('a'));
    EXPECT_FALSE(e.PutByte('r'));
    EXPECT_TRUE(e.Flush());
    e.GetQuad(quad);
    EXPECT_EQ(std::string(quad, 4), "YXI=");

    // Encode starts from an empty group, whatever was put before.
    EXPECT_FALSE(e.PutByte('x'));
    EXPECT_EQ(e.Encode("foo"), "Zm9v");
}

} // namespace
} // namespace cddb
