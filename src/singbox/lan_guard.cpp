/*
 * Gathers the addresses this machine answers to and stores them as a rule-set file. Interface
 * addresses and the kernel's route dump are both collected as Prefix values, then
 * local_interface_addresses drops loopback and turns the rest into sorted, unique text. That list
 * and a marker name become the JSON text, which is written only when it differs from the file. A
 * source that the kernel refuses adds nothing, and the other one still counts.
 */
#include "singbox/lan_guard.hpp"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <memory>
#include <optional>

#include <arpa/inet.h>
#include <net/if.h>
#include <ifaddrs.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "core/atomic_file.hpp"
#include "core/ids.hpp"
#include "core/text.hpp"
#include "singbox/render_json.hpp"

namespace ravu2::singbox {
namespace fs = std::filesystem;

namespace {

// ---- this machine's addresses ---------------------------------------------

// An address as raw bytes (4 or 16) with a prefix length.
struct Prefix {
    int family = AF_INET;
    std::array<unsigned char, 16> bytes{};
    unsigned length = 0;

    std::size_t size() const { return family == AF_INET ? 4 : 16; }
    unsigned bits() const { return family == AF_INET ? 32 : 128; }
    // Host bits set to `ones` (the subnet broadcast) or cleared (the subnet-router anycast address).
    Prefix host(bool ones) const {
        Prefix p = *this;
        // Bits are numbered from the top of byte 0. With length 20 and a third byte of 0x12, bits
        // 20 to 23 are the low half of that byte, so it becomes 0x1f with ones set or 0x10 when
        // cleared, and the fourth byte becomes 0xff or 0.
        for (unsigned i = length; i < bits(); ++i) {
            auto& byte = p.bytes[i / 8];
            const auto bit = static_cast<unsigned char>(0x80u >> (i % 8));
            byte = ones ? static_cast<unsigned char>(byte | bit) : static_cast<unsigned char>(byte & ~bit);
        }
        p.length = bits();
        return p;
    }
    bool loopback() const {
        if (family == AF_INET) return bytes[0] == 127 && length >= 8;
        static const std::array<unsigned char, 16> one = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
        return bytes == one && length == 128;
    }
    std::string text() const {
        char out[INET6_ADDRSTRLEN] = {};
        if (::inet_ntop(family, bytes.data(), out, sizeof out) == nullptr) return {};
        return std::string(out) + "/" + std::to_string(length);
    }
};

// Gives none for a null address or a family other than IPv4 and IPv6, which getifaddrs may both
// report.
std::optional<Prefix> prefix_of(const sockaddr* address, unsigned length) {
    if (address == nullptr) return std::nullopt;
    Prefix p;
    p.family = address->sa_family;
    if (p.family == AF_INET)
        std::memcpy(p.bytes.data(), &reinterpret_cast<const sockaddr_in*>(address)->sin_addr, 4);
    else if (p.family == AF_INET6)
        std::memcpy(p.bytes.data(), &reinterpret_cast<const sockaddr_in6*>(address)->sin6_addr, 16);
    else
        return std::nullopt;
    // Callers may pass 128 for either family to mean a single address; for IPv4 it is cut to 32.
    p.length = std::min(length, p.bits());
    return p;
}

unsigned mask_length(const sockaddr* mask) {
    auto p = prefix_of(mask, 128);
    if (!p) return 0;
    unsigned n = 0;
    for (std::size_t i = 0; i < p->size(); ++i) n += static_cast<unsigned>(__builtin_popcount(p->bytes[i]));
    return n;
}

// Interface addresses with the subnet broadcast (IPv4) or subnet-router anycast
// (IPv6) address of their prefix, and the broadcast address an interface names.
void add_interface_addresses(std::vector<Prefix>& out) {
    ifaddrs* raw = nullptr;
    if (::getifaddrs(&raw) != 0) return;
    // Frees the list on every way out, including an exception from push_back.
    std::unique_ptr<ifaddrs, decltype(&::freeifaddrs)> list(raw, &::freeifaddrs);
    for (const ifaddrs* it = list.get(); it != nullptr; it = it->ifa_next) {
        auto address = prefix_of(it->ifa_addr, 128);
        if (!address) continue;
        const unsigned length = mask_length(it->ifa_netmask);
        // The address itself goes in as a single host; the real prefix length is kept only in the
        // subnet copy below.
        address->length = address->bits();
        out.push_back(*address);
        Prefix subnet = *address;
        subnet.length = length;
        // /31 and /32 (RFC 3021), /127 and /128 (RFC 6164) have neither.
        if (address->family == AF_INET && length <= 30) out.push_back(subnet.host(true));
        if (address->family == AF_INET6 && length <= 126) out.push_back(subnet.host(false));
        // The flag must be checked first: on a point-to-point link the same field holds the peer's
        // address, which is not this machine's.
        if (address->family == AF_INET && (it->ifa_flags & IFF_BROADCAST) != 0)
            if (auto broadcast = prefix_of(it->ifa_broadaddr, 32)) out.push_back(*broadcast);
    }
}

// One message of a route dump: a local, broadcast or anycast route, with its
// destination prefix; none for every other route.
std::optional<Prefix> local_route_of(const nlmsghdr* message) {
    const auto* route = static_cast<const rtmsg*>(NLMSG_DATA(message));
    if (route->rtm_type != RTN_LOCAL && route->rtm_type != RTN_BROADCAST && route->rtm_type != RTN_ANYCAST) return std::nullopt;
    if (route->rtm_family != AF_INET && route->rtm_family != AF_INET6) return std::nullopt;
    Prefix p;
    p.family = route->rtm_family;
    p.length = route->rtm_dst_len;
    // This header field has only 8 bits, so a table number above 255 arrives in the RTA_TABLE
    // attribute, which replaces it below.
    std::uint32_t table = route->rtm_table;
    int left = static_cast<int>(RTM_PAYLOAD(message));
    for (auto* a = RTM_RTA(route); RTA_OK(a, left); a = RTA_NEXT(a, left)) {
        // A route for a whole family carries no RTA_DST, so its bytes stay zero. The payload check
        // keeps the copy inside the attribute.
        if (a->rta_type == RTA_DST && RTA_PAYLOAD(a) >= p.size()) std::memcpy(p.bytes.data(), RTA_DATA(a), p.size());
        if (a->rta_type == RTA_TABLE && RTA_PAYLOAD(a) >= sizeof table) std::memcpy(&table, RTA_DATA(a), sizeof table);
    }
    // A whole family made local outside the local table belongs to a policy
    // table of a transparent proxy, which marked packets alone reach.
    if (p.length == 0 && table != RT_TABLE_LOCAL) return std::nullopt;
    return p;
}

// Every local, broadcast and anycast route of the kernel, in any table.
void add_local_routes(std::vector<Prefix>& out, int family) {
    const int fd = ::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE);
    if (fd < 0) return;
    struct {
        nlmsghdr header;
        rtmsg route;
    } request{};
    request.header.nlmsg_len = NLMSG_LENGTH(sizeof(rtmsg));
    request.header.nlmsg_type = RTM_GETROUTE;
    request.header.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
    request.header.nlmsg_seq = 1;
    request.route.rtm_family = static_cast<unsigned char>(family);
    // With no destination set, a netlink message goes to the kernel.
    if (::send(fd, &request, request.header.nlmsg_len, 0) < 0) {
        ::close(fd);
        return;
    }
    // Aligned because the bytes are read in place as nlmsghdr structures.
    alignas(nlmsghdr) char buffer[32768];
    // A dump can span several reads, each with several messages, so only an end or error message,
    // or a failed read, stops the loop. Routes gathered by then stay in the list.
    for (bool done = false; !done;) {
        const ssize_t got = ::recv(fd, buffer, sizeof buffer, 0);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) break;
        int left = static_cast<int>(got);
        for (auto* m = reinterpret_cast<nlmsghdr*>(buffer); NLMSG_OK(m, left); m = NLMSG_NEXT(m, left)) {
            if (m->nlmsg_type == NLMSG_DONE || m->nlmsg_type == NLMSG_ERROR) {
                done = true;
                break;
            }
            if (m->nlmsg_type == RTM_NEWROUTE)
                if (auto p = local_route_of(m)) out.push_back(*p);
        }
    }
    ::close(fd);
}

}  // namespace

fs::path own_address_rule_set_path(const fs::path& app_data_dir) {
    return app_data_dir / "sing-box" / "lan-own-addresses.json";
}

std::vector<std::string> local_interface_addresses() {
    std::vector<Prefix> found;
    add_interface_addresses(found);
    add_local_routes(found, AF_INET);
    add_local_routes(found, AF_INET6);
    std::vector<std::string> out;
    for (const auto& p : found)
        if (!p.loopback())
            if (auto text = p.text(); !text.empty()) out.push_back(std::move(text));
    // Sorting puts duplicates side by side, as std::unique needs; an interface address usually
    // comes back as a local route too. The fixed order also lets the follower compare two lists
    // directly.
    std::ranges::sort(out);
    out.erase(std::unique(out.begin(), out.end()), out.end());
    return out;
}

std::string own_address_rule_set_text(const std::vector<std::string>& cidrs, std::string_view marker) {
    // One rule with the marker always in it: the engine's DNS rules pass over
    // address entries, so a rule of those alone would match every name there.
    json rule{{"domain", json::array({std::string(marker)})}};
    if (!cidrs.empty()) rule["ip_cidr"] = cidrs;
    return json{{"version", 3}, {"rules", json::array({std::move(rule)})}}.dump(2) + "\n";
}

std::optional<std::vector<std::string>> own_address_rule_set_entries(std::string_view text) {
    // Parsing without exceptions turns malformed text into a value that is not an object, so it
    // ends as none.
    const json parsed = json::parse(text, nullptr, false);
    if (!parsed.is_object() || !parsed.contains("rules") || !parsed["rules"].is_array()) return std::nullopt;
    // A rule set without ip_cidr gives an empty list rather than none, so a known empty list stays
    // distinct from unusable text.
    std::vector<std::string> out;
    for (const auto& rule : parsed["rules"])
        if (rule.is_object() && rule.contains("ip_cidr")) out = get_string_list_value(rule["ip_cidr"]);
    return out;
}

// A fresh marker makes the text differ even for the same addresses, so the write below is not
// skipped as unchanged.
std::string new_own_address_marker() {
    std::string id = uuid_v4();
    std::erase(id, '-');
    return id + "." + std::string(kOwnAddressMarkerZone);
}

std::expected<bool, std::string> write_own_address_rule_set(const fs::path& file, const std::vector<std::string>& cidrs,
                                                            std::string_view marker) {
    // If reading the file yields no bytes, there is nothing to compare and the text is written.
    const std::string text = own_address_rule_set_text(cidrs, marker);
    // An unchanged file is left alone: every write makes the engine reload it.
    if (auto existing = files::read_whole_file(file); existing.bytes && *existing.bytes == text) return false;
    if (auto err = files::atomic_replace(file, text, 0600)) return std::unexpected(*err);
    return true;
}

}  // namespace ravu2::singbox
