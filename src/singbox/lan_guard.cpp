#include "singbox/lan_guard.hpp"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <optional>
#include <system_error>

#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <sys/socket.h>
#include <unistd.h>

#include <asio/experimental/as_tuple.hpp>
#include <spdlog/spdlog.h>

#include "core/atomic_file.hpp"
#include "core/text.hpp"
#include "platform/network_snapshot.hpp"

namespace ravu2::singbox {
namespace fs = std::filesystem;

namespace {

bool refused_as_a_whole(const platform::InterfaceAddress& a) {
    return a.ipv6 ? a.address == "::1" : a.address.starts_with("127.");
}

// A socket that becomes readable whenever an address of this namespace is added
// or removed; -1 with errno set when the kernel gives none.
int open_address_reports() {
    const int fd = ::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC | SOCK_NONBLOCK, NETLINK_ROUTE);
    if (fd < 0) return -1;
    sockaddr_nl local{};
    local.nl_family = AF_NETLINK;
    local.nl_groups = RTMGRP_IPV4_IFADDR | RTMGRP_IPV6_IFADDR;
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&local), sizeof local) != 0) {
        const int saved = errno;
        ::close(fd);
        errno = saved;
        return -1;
    }
    return fd;
}

// Reads every pending report; their content does not matter, the list is read
// afresh. An overrun (ENOBUFS) only means reports were lost, which the fresh
// read covers. False when the socket is no longer usable.
bool drain_reports(asio::posix::stream_descriptor& reports) {
    char buffer[8192];
    for (;;) {
        const ssize_t got = ::recv(reports.native_handle(), buffer, sizeof buffer, MSG_DONTWAIT);
        if (got > 0) continue;
        if (got < 0 && (errno == EINTR || errno == ENOBUFS)) continue;
        return got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
    }
}

void refresh_own_address_rule_set(const fs::path& file, const AddressLister& list) {
    const auto cidrs = list();
    auto written = write_own_address_rule_set(file, cidrs);
    if (!written)
        spdlog::warn("[lan] Failed to update this machine's addresses for LAN sharing at {}: {}", path_to_string(file),
                     written.error());
    else if (*written)
        spdlog::info("[lan] LAN sharing refuses this machine's {} addresses", cidrs.size());
}

std::atomic<std::uint64_t>& watch_generation() {
    static std::atomic<std::uint64_t> generation{0};
    return generation;
}

}  // namespace

fs::path own_address_rule_set_path(const fs::path& app_data_dir) {
    return app_data_dir / "sing-box" / "lan-own-addresses.json";
}

std::vector<std::string> local_interface_addresses() {
    std::vector<std::string> out;
    for (const auto& a : platform::interface_addresses().value_or(std::vector<platform::InterfaceAddress>{}))
        if (!refused_as_a_whole(a)) out.push_back(a.address + (a.ipv6 ? "/128" : "/32"));
    std::ranges::sort(out);
    out.erase(std::unique(out.begin(), out.end()), out.end());
    return out;
}

std::string own_address_rule_set_text(const std::vector<std::string>& cidrs) {
    json rules = json::array();
    if (!cidrs.empty()) rules.push_back(json{{"ip_cidr", cidrs}});
    return json{{"version", 3}, {"rules", std::move(rules)}}.dump(2) + "\n";
}

std::expected<bool, std::string> write_own_address_rule_set(const fs::path& file, const std::vector<std::string>& cidrs) {
    const std::string text = own_address_rule_set_text(cidrs);
    // An unchanged file is left alone: every write makes the engine reload it.
    if (auto existing = files::read_whole_file(file); existing.bytes && *existing.bytes == text) return false;
    if (auto err = files::atomic_replace(file, text, 0600)) return std::unexpected(*err);
    return true;
}

Task<void> follow_own_addresses(fs::path file, AddressLister list, std::function<bool()> keep_going,
                                OwnAddressWatchTimings timings, asio::thread_pool* blocking) {
    using namespace asio::experimental::awaitable_operators;
    const auto ex = co_await asio::this_coro::executor;
    std::optional<asio::posix::stream_descriptor> reports;
    if (const int fd = open_address_reports(); fd >= 0)
        reports.emplace(ex, fd);
    else
        spdlog::warn("[lan] Address change reports are unavailable ({}); LAN sharing re-reads this machine's addresses "
                     "every {}ms",
                     std::generic_category().message(errno), timings.recheck.count());
    asio::steady_timer timer(ex);
    const auto tuple = asio::experimental::as_tuple(asio::use_awaitable);
    auto refresh = [&] { refresh_own_address_rule_set(file, list); };
    while (keep_going()) {
        if (blocking) co_await run_blocking(*blocking, refresh);
        else refresh();
        timer.expires_after(timings.recheck);
        if (!reports) {
            co_await timer.async_wait(tuple);
            continue;
        }
        auto woke = co_await (reports->async_wait(asio::posix::descriptor_base::wait_read, tuple) || timer.async_wait(tuple));
        if (woke.index() != 0) continue;
        if (auto [ec] = std::get<0>(woke); ec || !drain_reports(*reports)) {
            spdlog::warn("[lan] Address change reports stopped; LAN sharing re-reads this machine's addresses every {}ms",
                         timings.recheck.count());
            reports.reset();
            continue;
        }
        timer.expires_after(timings.settle);
        co_await timer.async_wait(tuple);
        if (!drain_reports(*reports)) reports.reset();
    }
}

void watch_own_addresses_for_engine(App& app, bool lan_sharing, std::function<bool()> engine_lives) {
    const auto generation = watch_generation().fetch_add(1) + 1;
    if (!lan_sharing) return;
    auto data = app.dir(AppDir::Data);
    if (!data) return;
    auto current = [generation, lives = std::move(engine_lives)] {
        return watch_generation().load() == generation && lives();
    };
    app.executor().spawn(follow_own_addresses(own_address_rule_set_path(*data), local_interface_addresses, std::move(current),
                                              {}, &app.executor().blocking_pool()));
}

}  // namespace ravu2::singbox
