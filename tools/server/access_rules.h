// Who may do what: rules by address and network (IPv4 and IPv6 CIDR) for
// connecting and for submitting, checked in the order given, the first
// match deciding, and allowed when none matches; and what becomes of a
// submission. Text in, decisions out, no I/O.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace cddb::server {

// An address as 16 bytes: IPv4 as its IPv4-mapped IPv6 form, so that a
// client reaching a dual-stack socket matches the IPv4 rules.
using IpBytes = std::array<uint8_t, 16>;

// "192.0.2.7", "2001:db8::1", "::ffff:192.0.2.7"; nullopt for anything else.
std::optional<IpBytes> ParseIp(std::string_view text);
IpBytes Ipv4Bytes(const std::array<uint8_t, 4> &v4);
// As people write it: an IPv4-mapped address in the dotted form.
std::string IpText(const IpBytes &address);

struct Network {
    IpBytes base{};
    int prefix = 128; // bits of base that must match, counted in the 16 bytes
};

// "192.0.2.0/24", "2001:db8::/32", or an address alone (all its bits);
// nullopt, with why, for a malformed one or bits set beyond the prefix.
std::optional<Network> ParseNetwork(std::string_view text, std::string *why = nullptr);
bool Contains(const Network &net, const IpBytes &address);

class AccessList {
public:
    void Add(bool allow, const Network &net) { rules_.push_back({allow, net}); }
    bool Empty() const { return rules_.empty(); }
    // The first rule that matches decides; none matching allows.
    bool Allows(const IpBytes &address) const;

private:
    struct Rule {
        bool allow;
        Network net;
    };
    std::vector<Rule> rules_;
};

enum class SubmissionPolicy {
    Direct, // stored at once, as checked
    Spool,  // written to a review folder; served once accepted
    Off,    // refused
};
std::optional<SubmissionPolicy> ParseSubmissionPolicy(std::string_view text);

struct AccessPolicy {
    AccessList connect; // --allow / --deny
    AccessList post;    // --post-allow / --post-deny
    SubmissionPolicy submissions = SubmissionPolicy::Direct;
    std::string spool; // the review folder, for Spool
};

} // namespace cddb::server
