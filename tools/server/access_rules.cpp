// Address and network parsing by hand, so that the rules stay code that
// tests and fuzzers run alone; matching and the rule lists.
#include "access_rules.h"

#include <arpa/inet.h>

#include <algorithm>

namespace cddb::server {

namespace {

// Exactly four decimal parts are taken and nothing may be left over, so "1.2.3" and "1.2.3.4.5"
// both fail. ParseIpv6 uses this too, for a dotted tail.
std::optional<std::array<uint8_t, 4>> ParseIpv4(std::string_view t) {
    std::array<uint8_t, 4> out{};
    for (int part = 0; part < 4; ++part) {
        if (part > 0) {
            if (t.empty() || t[0] != '.') return std::nullopt;
            t.remove_prefix(1);
        }
        // The digit loop stops after four digits, so v stays at 9999 or less and cannot overflow;
        // a fourth digit is read only to show that the part is too long.
        std::size_t n = 0;
        int v = 0;
        while (n < t.size() && n < 4 && t[n] >= '0' && t[n] <= '9') v = v * 10 + (t[n++] - '0');
        // No leading zeros: "010" is octal to some readers.
        if (n == 0 || n > 3 || v > 255 || (n > 1 && t[0] == '0')) return std::nullopt;
        out[static_cast<std::size_t>(part)] = static_cast<uint8_t>(v);
        t.remove_prefix(n);
    }
    if (!t.empty()) return std::nullopt;
    return out;
}

int HexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

std::optional<IpBytes> ParseIpv6(std::string_view t) {
    // Groups before and after "::", the tail possibly ending in IPv4.
    std::vector<uint16_t> head, tail;
    bool gap = false;
    std::optional<std::array<uint8_t, 4>> v4;
    if (t.starts_with("::")) {
        gap = true;
        t.remove_prefix(2);
    }
    while (!t.empty()) {
        std::vector<uint16_t> &groups = gap ? tail : head;
        const std::size_t colon = t.find(':');
        const std::string_view group = t.substr(0, colon);
        if (group.find('.') != std::string_view::npos) {
            // The dotted form fills the last four bytes, so a colon after it is refused.
            if (colon != std::string_view::npos) return std::nullopt;
            v4 = ParseIpv4(group);
            if (!v4) return std::nullopt;
            t = {};
            break;
        }
        // An empty group here is a stray colon, as in ":1" or "1:::2"; a proper "::" has been
        // consumed before this point. Four hex digits at most keep v within 16 bits.
        if (group.empty() || group.size() > 4) return std::nullopt;
        uint16_t v = 0;
        for (char c : group) {
            const int d = HexDigit(c);
            if (d < 0) return std::nullopt;
            v = static_cast<uint16_t>(v << 4 | d);
        }
        groups.push_back(v);
        if (colon == std::string_view::npos) break;
        t.remove_prefix(colon + 1);
        // One colon is already gone, so another one here means "::". A second gap is refused,
        // because nothing would tell how many zero groups each of the two stands for.
        if (t.starts_with(":")) {
            if (gap) return std::nullopt;
            gap = true;
            t.remove_prefix(1);
        } else if (t.empty()) {
            return std::nullopt; // a trailing single ":"
        }
    }
    const std::size_t groups = head.size() + tail.size() + (v4 ? 2 : 0);
    // Without a gap all 8 groups must be written out; with one, 7 at most, so that "::" stands for
    // at least one zero group.
    if (groups > 8 || (!gap && groups != 8) || (gap && groups == 8)) return std::nullopt;
    std::vector<uint16_t> all = head;
    // Growing the head writes the zeros of the gap: "2001:db8::1" has two groups before it and one
    // after, so the head grows to 7 and the tail makes 8. With a dotted tail the total is 6, which
    // leaves bytes 12 to 15 to the loop below.
    all.resize(8 - tail.size() - (v4 ? 2 : 0), 0);
    all.insert(all.end(), tail.begin(), tail.end());
    IpBytes out{};
    for (std::size_t i = 0; i < all.size(); ++i) {
        out[2 * i] = static_cast<uint8_t>(all[i] >> 8);
        out[2 * i + 1] = static_cast<uint8_t>(all[i]);
    }
    if (v4)
        for (std::size_t i = 0; i < 4; ++i) out[12 + i] = (*v4)[i];
    return out;
}

} // namespace

IpBytes Ipv4Bytes(const std::array<uint8_t, 4> &v4) {
    IpBytes out{};
    out[10] = out[11] = 0xFF;
    for (std::size_t i = 0; i < 4; ++i) out[12 + i] = v4[i];
    return out;
}

std::string IpText(const IpBytes &a) {
    char text[INET6_ADDRSTRLEN] = {};
    static constexpr uint8_t kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};
    if (std::equal(a.begin(), a.begin() + 12, kMapped)) ::inet_ntop(AF_INET, a.data() + 12, text, sizeof text);
    else ::inet_ntop(AF_INET6, a.data(), text, sizeof text);
    return text;
}

std::optional<IpBytes> ParseIp(std::string_view text) {
    if (text.find(':') == std::string_view::npos) {
        const auto v4 = ParseIpv4(text);
        if (!v4) return std::nullopt;
        return Ipv4Bytes(*v4);
    }
    return ParseIpv6(text);
}

std::optional<Network> ParseNetwork(std::string_view text, std::string *why) {
    const auto fail = [&](const char *reason) -> std::optional<Network> {
        if (why) *why = reason;
        return std::nullopt;
    };
    const std::size_t slash = text.find('/');
    const std::string_view address = text.substr(0, slash);
    const auto base = ParseIp(address);
    if (!base) return fail("not an IPv4 or IPv6 address");
    const bool v4 = address.find(':') == std::string_view::npos;
    Network net{*base, 128};
    if (slash != std::string_view::npos) {
        const std::string_view bits = text.substr(slash + 1);
        int n = 0;
        if (bits.empty() || bits.size() > 3) return fail("the prefix length is not a number");
        for (char c : bits) {
            if (c < '0' || c > '9') return fail("the prefix length is not a number");
            n = n * 10 + (c - '0');
        }
        if (n > (v4 ? 32 : 128)) return fail(v4 ? "an IPv4 prefix is 32 bits at most" : "an IPv6 prefix is 128 bits at most");
        net.prefix = v4 ? 96 + n : n;
    }
    for (int bit = net.prefix; bit < 128; ++bit)
        if (net.base[static_cast<std::size_t>(bit / 8)] & (0x80 >> (bit % 8)))
            return fail("bits are set beyond the prefix length");
    return net;
}

bool Contains(const Network &net, const IpBytes &address) {
    const int whole = net.prefix / 8, rest = net.prefix % 8;
    for (int i = 0; i < whole; ++i)
        if (net.base[static_cast<std::size_t>(i)] != address[static_cast<std::size_t>(i)]) return false;
    // Needed before the masked compare: with prefix 128, whole is 16 and would index past the end
    // of both arrays.
    if (rest == 0) return true;
    // For an IPv4 /20 the prefix is 116, so whole is 14 and rest is 4: 0xFF00 >> 4 is 0x0FF0, cut
    // to the mask 0xF0.
    const auto mask = static_cast<uint8_t>(0xFF00 >> rest);
    return (net.base[static_cast<std::size_t>(whole)] & mask) == (address[static_cast<std::size_t>(whole)] & mask);
}

bool AccessList::Allows(const IpBytes &address) const {
    for (const Rule &r : rules_)
        if (Contains(r.net, address)) return r.allow;
    return true;
}

// MakeAccessPolicy reads the result without testing for nullopt, relying on the --submissions
// check that lists the same three words, so the two lists must agree.
std::optional<SubmissionPolicy> ParseSubmissionPolicy(std::string_view text) {
    if (text == "direct") return SubmissionPolicy::Direct;
    if (text == "spool") return SubmissionPolicy::Spool;
    if (text == "off") return SubmissionPolicy::Off;
    return std::nullopt;
}

} // namespace cddb::server
