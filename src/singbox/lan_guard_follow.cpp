// The follower that keeps a running engine on this machine's address list.

// g++ 12 misreports coroutine frame deallocation as mismatched.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <atomic>
#include <cerrno>
#include <optional>
#include <system_error>

#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <asio/experimental/as_tuple.hpp>
#include <spdlog/spdlog.h>

#include "control_api/control_api.hpp"
#include "core/atomic_file.hpp"
#include "core/text.hpp"
#include "singbox/lan_guard.hpp"

namespace ravu2::singbox {
namespace fs = std::filesystem;

namespace {

// A socket that becomes readable whenever an address or a route of this
// namespace is added or removed; -1 with errno set when the kernel gives none.
int open_address_reports() {
    const int fd = ::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC | SOCK_NONBLOCK, NETLINK_ROUTE);
    if (fd < 0) return -1;
    sockaddr_nl local{};
    local.nl_family = AF_NETLINK;
    local.nl_groups = RTMGRP_IPV4_IFADDR | RTMGRP_IPV6_IFADDR | RTMGRP_IPV4_ROUTE | RTMGRP_IPV6_ROUTE;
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

// The folder the engine watches, as the file system knows it: a folder put in
// its place (a backup restore, a sync tool) is another one, unwatched.
std::optional<std::pair<dev_t, ino_t>> folder_identity(const fs::path& file) {
    struct stat st{};
    if (::stat(file.parent_path().c_str(), &st) != 0) return std::nullopt;
    return std::pair{st.st_dev, st.st_ino};
}

// What the follower knows of the engine and of the file.
struct Followed {
    std::optional<std::vector<std::string>> listed;  // the list the engine holds, once known
    bool engine_follows = true;                       // the engine took every list written so far
    std::optional<std::pair<dev_t, ino_t>> folder;
};

class Follower {
public:
    explicit Follower(OwnAddressFollowing f) : f_(std::move(f)) {}

    // Reads the list; when it changed, brings the engine onto it. `probe`
    // writes a fresh version even when unchanged, to learn whether the engine
    // follows its file at all.
    Task<void> refresh(bool probe) {
        if (f_.blocking) co_await run_blocking(*f_.blocking, [this] { read(); });
        else read();
        const bool changed = !state_.listed || *state_.listed != current_;
        if (!changed && !probe) co_return;
        if (!state_.engine_follows && changed) {
            // The engine no longer reloads the file: a restart reads it.
            if (co_await write(new_own_address_marker())) {
                spdlog::warn("[lan] The engine does not follow this machine's addresses for LAN sharing; restarting it "
                             "onto the {} addresses now listed",
                             current_.size());
                state_.listed = current_;
                if (f_.reapply) f_.reapply();
            }
            co_return;
        }
        const std::string marker = new_own_address_marker();
        if (!co_await write(marker)) co_return;
        if (co_await taken(marker)) {
            if (changed) spdlog::info("[lan] LAN sharing refuses this machine's {} addresses", current_.size());
            state_.listed = current_;
            co_return;
        }
        if (!f_.keep_going()) co_return;  // the engine is going: nothing to restart
        state_.engine_follows = false;
        if (!changed) {
            spdlog::warn("[lan] The engine did not take a new copy of this machine's addresses for LAN sharing; it is "
                         "restarted whenever they change");
            co_return;
        }
        spdlog::warn("[lan] The engine did not take this machine's {} addresses for LAN sharing; restarting it",
                     current_.size());
        state_.listed = current_;
        if (f_.reapply) f_.reapply();
    }

    // The engine's list at its start: what the file held then.
    void note_start() {
        if (auto text = files::read_whole_file(f_.file); text.bytes) state_.listed = own_address_rule_set_entries(*text.bytes);
        state_.folder = folder_identity(f_.file);
    }

    const OwnAddressFollowing& following() const { return f_; }

private:
    void read() {
        current_ = f_.list();
        if (state_.engine_follows && folder_identity(f_.file) != state_.folder) {
            spdlog::warn("[lan] The folder of this machine's address list for LAN sharing was replaced; the engine is "
                         "restarted whenever the addresses change");
            state_.engine_follows = false;
        }
    }

    Task<bool> write(const std::string& marker) {
        std::expected<bool, std::string> written = false;
        auto work = [&] { written = write_own_address_rule_set(f_.file, current_, marker); };
        if (f_.blocking) co_await run_blocking(*f_.blocking, work);
        else work();
        if (!written)
            spdlog::warn("[lan] Failed to update this machine's addresses for LAN sharing at {}: {}", path_to_string(f_.file),
                         written.error());
        co_return written.has_value();
    }

    // Whether the engine answers for the marker within the confirmation time.
    Task<bool> taken(const std::string& marker) {
        if (!f_.engine_holds) co_return true;
        const auto until = std::chrono::steady_clock::now() + f_.timings.confirm;
        for (;;) {
            if (auto holds = co_await f_.engine_holds(marker); holds && *holds) co_return true;
            if (std::chrono::steady_clock::now() >= until || !f_.keep_going()) co_return false;
            co_await sleep_for(f_.timings.confirm_poll);
        }
    }

    OwnAddressFollowing f_;
    Followed state_;
    std::vector<std::string> current_;
};

std::atomic<std::uint64_t>& watch_generation() {
    static std::atomic<std::uint64_t> generation{0};
    return generation;
}

}  // namespace

Task<void> follow_own_addresses(OwnAddressFollowing following) {
    const auto ex = co_await asio::this_coro::executor;
    Follower follower(std::move(following));
    const auto& f = follower.following();
    std::optional<asio::posix::stream_descriptor> reports;
    if (const int fd = open_address_reports(); fd >= 0)
        reports.emplace(ex, fd);
    else
        spdlog::warn("[lan] Address change reports are unavailable ({}); LAN sharing re-reads this machine's addresses "
                     "every {}ms",
                     std::generic_category().message(errno), f.timings.recheck.count());
    asio::steady_timer timer(ex);
    const auto tuple = asio::experimental::as_tuple(asio::use_awaitable);
    follower.note_start();
    bool probe = true;
    while (f.keep_going()) {
        co_await follower.refresh(std::exchange(probe, false));
        timer.expires_after(f.timings.recheck);
        if (!reports) {
            co_await timer.async_wait(tuple);
            continue;
        }
        using namespace asio::experimental::awaitable_operators;
        auto woke = co_await (reports->async_wait(asio::posix::descriptor_base::wait_read, tuple) || timer.async_wait(tuple));
        if (woke.index() != 0) continue;
        if (auto [ec] = std::get<0>(woke); ec || !drain_reports(*reports)) {
            spdlog::warn("[lan] Address change reports stopped; LAN sharing re-reads this machine's addresses every {}ms",
                         f.timings.recheck.count());
            reports.reset();
            continue;
        }
        // At once, then once more when the burst has settled.
        if (!f.keep_going()) break;
        co_await follower.refresh(false);
        timer.expires_after(f.timings.settle);
        co_await timer.async_wait(tuple);
        if (!drain_reports(*reports)) reports.reset();
    }
}

Task<std::optional<bool>> engine_holds_own_address_marker(App& app, std::string marker) {
    control_api::ControlRequest request;
    request.path_or_url = "/dns/query?name=" + control_api::form_urlencode(marker) + "&type=A";
    request.timeout_ms = 1000;
    auto r = co_await control_api::fetch_control_endpoint(app, request);
    if (!r || r->status != 200) co_return std::nullopt;
    const json body = json::parse(r->body, nullptr, false);
    if (!body.is_object() || !body.contains("Status") || !body["Status"].is_number_integer()) co_return std::nullopt;
    const auto code = body["Status"].get<int>();
    if (code == 0) co_return true;   // NOERROR: the list with this marker is loaded
    if (code == 3) co_return false;  // NXDOMAIN: an older one
    co_return std::nullopt;
}

void watch_own_addresses_for_engine(App& app, bool lan_sharing, std::function<bool()> engine_lives,
                                    std::function<void()> reapply) {
    const auto generation = watch_generation().fetch_add(1) + 1;
    if (!lan_sharing) return;
    auto data = app.dir(AppDir::Data);
    if (!data) return;
    OwnAddressFollowing f;
    f.file = own_address_rule_set_path(*data);
    f.list = local_interface_addresses;
    f.keep_going = [generation, lives = std::move(engine_lives)] {
        return watch_generation().load() == generation && lives();
    };
    f.engine_holds = [&app](std::string marker) { return engine_holds_own_address_marker(app, std::move(marker)); };
    f.reapply = std::move(reapply);
    f.blocking = &app.executor().blocking_pool();
    app.executor().spawn(follow_own_addresses(std::move(f)));
}

}  // namespace ravu2::singbox
