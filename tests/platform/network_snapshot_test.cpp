// The physical-address snapshot: the filter over a listing, and the kernel's
// list read in a test namespace beside what `ip` prints there.

#include <algorithm>

#include <gtest/gtest.h>

#include "platform/network_snapshot.hpp"
#include "support/netns.hpp"

using namespace ravu2;
using namespace ravu2::test;

TEST(NetworkSnapshot, PhysicalInterfacesAreLowerCasedSortedAndUnique) {
    const platform::NetworkEnvSnapshot listing = {
        {"lo", "127.0.0.1"},         {"ETH0", "192.168.1.20"},  {"eth0", "192.168.1.20"}, {"wlan0", "10.0.0.7"},
        {"wlan0", "10.0.0.5"},       {"docker0", "172.17.0.1"}, {"veth12ab", "169.254.1.1"}, {"tun0", "172.19.0.1"},
        {"wg0", "10.8.0.2"},         {"br-1234", "172.18.0.1"}, {"a", "10.9.9.9"},          {"ap1", "10.1.1.1"},
        {"bridge0", "10.2.2.2"},     {"utun3", "10.3.3.3"},
    };
    const platform::NetworkEnvSnapshot expected = {
        {"a", "10.9.9.9"}, {"eth0", "192.168.1.20"}, {"wlan0", "10.0.0.5"}, {"wlan0", "10.0.0.7"}};
    EXPECT_EQ(platform::physical_interfaces(listing), expected);
    EXPECT_TRUE(platform::physical_interfaces({}).empty());
}

// The kernel's list gives the pairs `ip -4 -o addr show` prints: device names
// (an alias label's ":n" left off, a veth's "@peer" never part of it), every
// address of a device, the loopback among them.
TEST(NetworkSnapshot, TheKernelsListMatchesTheIpListingInATestNamespace) {
    TestNetns ns("ravu2-snap-"), peer("ravu2-snapp-");
    join_by_veth({ns, "eth7", "10.61.0.2/24"}, {peer, "eth7", ""});
    ns.ip({"addr", "add", "10.61.0.9/24", "dev", "eth7", "label", "eth7:1"});
    join_by_veth({ns, "Wan0", "10.62.0.1/16"}, {peer, "wan0", ""});

    platform::NetworkEnvSnapshot from_ip = ip_ipv4_listing(ns.exec({"ip", "-4", "-o", "addr", "show"}));
    std::optional<platform::NetworkEnvSnapshot> from_kernel, physical;
    ns.inside([&] {
        from_kernel = platform::ipv4_interface_addresses();
        physical = platform::capture_network_env();
    });
    ASSERT_TRUE(from_kernel);
    std::sort(from_ip.begin(), from_ip.end());
    std::sort(from_kernel->begin(), from_kernel->end());
    EXPECT_EQ(*from_kernel, from_ip);
    EXPECT_EQ(physical, (platform::NetworkEnvSnapshot{{"eth7", "10.61.0.2"}, {"eth7", "10.61.0.9"}, {"wan0", "10.62.0.1"}}));
}
