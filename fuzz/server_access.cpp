// Fuzz target: the server's reading of addresses and networks for its
// access rules, and the matching of them.
#include "fuzz_target.h"

#include "access_rules.h"

#include <string>

CDDB_FUZZ_TARGET(server_access) {
    const std::string_view text(reinterpret_cast<const char *>(data), size);
    const std::string_view first = text.substr(0, text.find('\n'));
    const std::string_view rest = first.size() < text.size() ? text.substr(first.size() + 1) : std::string_view();
    std::string why;
    if (const auto net = cddb::server::ParseNetwork(first, &why)) {
        FUZZ_CHECK(net->prefix >= 0 && net->prefix <= 128);
        // A network holds its own base address, and a list of it alone
        // decides for that address as the rule says.
        FUZZ_CHECK(cddb::server::Contains(*net, net->base));
        cddb::server::AccessList deny;
        deny.Add(false, *net);
        FUZZ_CHECK(!deny.Allows(net->base));
        if (const auto ip = cddb::server::ParseIp(rest)) FUZZ_CHECK(deny.Allows(*ip) == !cddb::server::Contains(*net, *ip));
    } else {
        FUZZ_CHECK(!why.empty());
    }
    // An address alone is a network of all its bits.
    if (const auto ip = cddb::server::ParseIp(first)) {
        const auto net = cddb::server::ParseNetwork(first);
        FUZZ_CHECK(net && net->prefix == 128 && net->base == *ip);
        // The text the server logs and keeps with a spooled entry reads back as the address.
        FUZZ_CHECK(cddb::server::ParseIp(cddb::server::IpText(*ip)) == *ip);
    }
    return 0;
}
