/*
 * Finds a local Discord socket and moves whole buffers over it. connect_ipc() walks the candidate
 * paths and keeps the first descriptor that passes the checks in try_candidate(); write(), read()
 * and close() then work on that descriptor and fail with a fixed text while there is none. A
 * failed transfer does not reset the descriptor, so the stream may be left in the middle of a
 * frame.
 */
#include "presence_ipc/ipc_unix.hpp"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "core/environment.hpp"
#include "core/text.hpp"

namespace ravu2::presence_ipc {
namespace {

constexpr const char* kNoSocket = "Couldn't retrieve the Discord IPC socket";
constexpr std::string_view kSubfolders[] = {"", kFlatpakFolder, "snap.discord-canary/", "snap.discord/"};

std::string system_error_text(int err) {
    // With SO_RCVTIMEO and SO_SNDTIMEO set, an expired wait on the blocking socket shows up as
    // EAGAIN, hence the timeout wording.
    if (err == EAGAIN || err == EWOULDBLOCK)
        return "Discord IPC socket timed out after " + std::to_string(kSocketTimeout.count()) + " s";
    return std::strerror(err);
}

// Connects to one candidate; none when it is absent, not ours, or refuses.
std::optional<int> try_candidate(const std::string& path) {
    // Relative paths would depend on the working directory: never used.
    if (path.empty() || path.front() != '/') return std::nullopt;
    sockaddr_un addr{};
    // The strict size check leaves one byte for the terminator, which the zeroed addr already
    // holds, as memcpy copies none. An embedded NUL would cut the path short for the system calls.
    if (path.size() >= sizeof(addr.sun_path) || path.find('\0') != std::string::npos) return std::nullopt;
    struct stat st{};
    // lstat does not follow symbolic links, so a link to a socket is turned down as well.
    if (::lstat(path.c_str(), &st) != 0 || !S_ISSOCK(st.st_mode) || st.st_uid != ::getuid()) return std::nullopt;
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return std::nullopt;
    const timeval tv{static_cast<time_t>(kSocketTimeout.count()), 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);  // also bounds connect()
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path, path.data(), path.size());
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
        ::close(fd);
        return std::nullopt;
    }
    // The lstat check was about the file, which may have been replaced before connect(); this one
    // asks the kernel who is at the other end of the connection actually made.
    ucred cred{};
    socklen_t len = sizeof cred;
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || cred.uid != ::getuid()) {
        ::close(fd);
        return std::nullopt;
    }
    return fd;
}

}  // namespace

// The first variable that yields a value decides. Under Snap only XDG_RUNTIME_DIR counts, and its
// last component is dropped: "/run/user/1000/snap.app" gives "/run/user/1000".
std::string socket_base_dir() {
    for (const char* name : {"XDG_RUNTIME_DIR", "TMPDIR", "TMP", "TEMP"}) {
        auto value = env_utf8(name);
        if (!value) continue;
        if (env_utf8("SNAP")) {
            if (std::string_view(name) != "XDG_RUNTIME_DIR") return {};
            const auto slash = value->rfind('/');
            return slash == std::string::npos || slash == 0 ? std::string() : value->substr(0, slash);
        }
        return *value;
    }
    return {};
}

// The index is the outer loop, so index 0 is tried in the four folders before index 1. Without a
// base folder the paths come out relative, and try_candidate() refuses them.
std::vector<std::string> socket_candidates() {
    std::vector<std::string> out;
    for (int i = 0; i < 10; ++i) {
        for (auto sub : kSubfolders) {
            std::string base = socket_base_dir();
            if (!base.empty() && base.back() != '/') base += '/';
            out.push_back(base + std::string(sub) + "discord-ipc-" + std::to_string(i));
        }
    }
    return out;
}

DiscordIpcClient::~DiscordIpcClient() {
    if (socket_) ::close(*socket_);
}

IpcResult DiscordIpcClient::connect_ipc() {
    for (const auto& path : socket_candidates()) {
        if (auto fd = try_candidate(path)) {
            // The previous descriptor is released only once a new one is connected; a failed
            // search keeps the old one.
            if (socket_) ::close(*socket_);
            socket_ = *fd;
            return {};
        }
    }
    return std::unexpected(std::string("Couldn't connect to the Discord IPC socket"));
}

IpcResult DiscordIpcClient::write(std::span<const std::uint8_t> bytes) {
    if (!socket_) return std::unexpected(std::string(kNoSocket));
    std::size_t done = 0;
    while (done < bytes.size()) {
        // send() may take only part of the data, so the loop resumes at done. MSG_NOSIGNAL turns a
        // vanished peer into an EPIPE error instead of a SIGPIPE that would end the process. The
        // socket timeout applies to each call, not to the whole buffer.
        const ssize_t n = ::send(*socket_, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
        if (n < 0) {
            if (errno == EINTR) continue;
            return std::unexpected(system_error_text(errno));
        }
        if (n == 0) return std::unexpected(std::string("failed to write whole buffer"));
        done += static_cast<std::size_t>(n);
    }
    return {};
}

IpcResult DiscordIpcClient::read(std::span<std::uint8_t> buffer) {
    if (!socket_) return std::unexpected(std::string(kNoSocket));
    std::size_t done = 0;
    while (done < buffer.size()) {
        const ssize_t n = ::recv(*socket_, buffer.data() + done, buffer.size() - done, 0);
        if (n < 0) {
            if (errno == EINTR) continue;
            return std::unexpected(system_error_text(errno));
        }
        // Zero from recv() means that the peer closed the stream before the buffer was full.
        if (n == 0) return std::unexpected(std::string("failed to fill whole buffer"));
        done += static_cast<std::size_t>(n);
    }
    return {};
}

// Only shuts the connection down: the descriptor stays in socket_ until the destructor or the next
// successful connect_ipc() closes it.
IpcResult DiscordIpcClient::close() {
    (void)send(nlohmann::json::object(), kOpClose);
    if (!socket_) return std::unexpected(std::string(kNoSocket));
    (void)::shutdown(*socket_, SHUT_RDWR);
    return {};
}

}  // namespace ravu2::presence_ipc
