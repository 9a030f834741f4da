// CHostResolver: dotted addresses, the cache and its replacement rules, the
// lookup thread's start, stop and failure. Lookups are answered by a fake.
#include "http/host_resolver.h"

#include "http_test_util.h"
#include "platform/net.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <atomic>
#include <memory>
#include <thread>

namespace cddb {
namespace {

using test::FakeLookup;
using test::PollUntil;

uint32_t Dotted(const char *text) {
    in_addr a{};
    inet_pton(AF_INET, text, &a);
    return a.s_addr;
}

// Asks until the answer is no longer pending.
int Settle(CHostResolver &r, const char *name, uint32_t &address) {
    int result = 1;
    PollUntil([&] { return (result = r.LookupName(name, address)) != 1; }, 5000,
              [&] { r.WaitForAnswer(50); });
    return result;
}

TEST(HostResolver, DottedAddressIsAnsweredWithoutCacheOrThread) {
    test::SeamGuard guard;
    FakeLookup lookup;
    CHostResolver r(64);
    uint32_t address = 0;
    EXPECT_EQ(r.LookupName("10.1.2.3", address), 0);
    EXPECT_EQ(address, Dotted("10.1.2.3"));
    EXPECT_EQ(net::CallCount(net::Call::StartThread), 0u);
    EXPECT_TRUE(lookup.Names().empty());
}

TEST(HostResolver, NamesDifferingInCaseShareOneEntry) {
    test::SeamGuard guard;
    FakeLookup lookup(FakeLookup::Table{{"Cddb.Example.invalid", "10.0.0.7"}});
    CHostResolver r(64);
    uint32_t address = 0;
    EXPECT_EQ(r.LookupName("Cddb.Example.invalid", address), 1);
    EXPECT_EQ(Settle(r, "Cddb.Example.invalid", address), 0);
    EXPECT_EQ(address, Dotted("10.0.0.7"));
    address = 0;
    EXPECT_EQ(r.LookupName("CDDB.EXAMPLE.INVALID", address), 0);
    EXPECT_EQ(address, Dotted("10.0.0.7"));
    EXPECT_EQ(lookup.Names().size(), 1u);
}

TEST(HostResolver, FailedLookupIsRememberedAsFailed) {
    test::SeamGuard guard;
    FakeLookup lookup;
    CHostResolver r(64);
    uint32_t address = 0;
    EXPECT_EQ(Settle(r, "nohost.invalid", address), -1);
    EXPECT_EQ(r.LookupName("nohost.invalid", address), -1);
    EXPECT_EQ(lookup.Names().size(), 1u);
}

TEST(HostResolver, WithEveryEntryPendingANewNameGetsNoSlot) {
    test::SeamGuard guard;
    FakeLookup lookup;
    lookup.Hold();
    CHostResolver r(64);
    uint32_t address = 0;
    for (int i = 0; i < 64; ++i) ASSERT_EQ(r.LookupName("host" + std::to_string(i) + ".invalid", address), 1) << i;
    EXPECT_EQ(r.LookupName("one-more.invalid", address), -1);
    EXPECT_EQ(r.LookupName("host5.invalid", address), 1); // still pending, not replaced
    lookup.Release();
}

uint32_t g_seconds = 1;
uint32_t TestClock() { return g_seconds; }

TEST(HostResolver, FullCacheReplacesTheDoneEntryUsedLongestAgo) {
    test::SeamGuard guard;
    FakeLookup lookup(FakeLookup::Table{{"a.invalid", "10.0.0.1"}, {"b.invalid", "10.0.0.2"}, {"c.invalid", "10.0.0.3"},
                       {"d.invalid", "10.0.0.4"}});
    CHostResolver r(3, TestClock);
    uint32_t address = 0;
    g_seconds = 1;
    for (const char *name : {"a.invalid", "b.invalid", "c.invalid"}) ASSERT_EQ(Settle(r, name, address), 0);
    g_seconds = 5;
    ASSERT_EQ(r.LookupName("a.invalid", address), 0);
    g_seconds = 3; // b and c tie: b has the lower index
    ASSERT_EQ(r.LookupName("b.invalid", address), 0);
    ASSERT_EQ(r.LookupName("c.invalid", address), 0);
    g_seconds = 9;
    ASSERT_EQ(Settle(r, "d.invalid", address), 0);
    EXPECT_EQ(address, Dotted("10.0.0.4"));
    const std::size_t lookups = lookup.Names().size();
    EXPECT_EQ(r.LookupName("a.invalid", address), 0);
    EXPECT_EQ(r.LookupName("c.invalid", address), 0);
    EXPECT_EQ(lookup.Names().size(), lookups);
    EXPECT_EQ(r.LookupName("b.invalid", address), 1); // it was the one replaced
}

TEST(HostResolver, FailedThreadStartLeavesTheNamePendingForTheNextAsk) {
    test::SeamGuard guard;
    FakeLookup lookup(FakeLookup::Table{{"a.invalid", "10.0.0.1"}});
    CHostResolver r(64);
    uint32_t address = 0;
    net::FailCall(net::Call::StartThread, 1, 0);
    EXPECT_EQ(r.LookupName("a.invalid", address), 1);
    EXPECT_TRUE(lookup.Names().empty());
    EXPECT_EQ(Settle(r, "a.invalid", address), 0);
    EXPECT_EQ(net::CallCount(net::Call::StartThread), 2u);
}

TEST(HostResolver, DestructionAbandonsTheCurrentLookupAndSkipsTheRest) {
    test::SeamGuard guard;
    FakeLookup lookup;
    lookup.Hold();
    auto r = std::make_unique<CHostResolver>(64);
    uint32_t address = 0;
    ASSERT_EQ(r->LookupName("first.invalid", address), 1);
    ASSERT_EQ(r->LookupName("second.invalid", address), 1);
    ASSERT_TRUE(lookup.WaitCalls(1, 5000));
    const auto start = std::chrono::steady_clock::now();
    r.reset(); // while the lookup thread is inside "first.invalid"
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(500));
    // Its answer goes nowhere, and the next name is never asked for.
    lookup.Release();
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_EQ(lookup.Names(), std::vector<std::string>{"first.invalid"});
}

} // namespace
} // namespace cddb
