// g++ 12 reports a false mismatched-new-delete on asio coroutine frames.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "updates/installer_handover.hpp"

#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>
#include <vector>

#include <asio/experimental/as_tuple.hpp>
#include <asio/posix/stream_descriptor.hpp>
#include <asio/steady_timer.hpp>
#include <spdlog/spdlog.h>

#include "core/text.hpp"

#include "crypto/crypto.hpp"

// Checks a downloaded package against its digests, then installs it through pkexec or passes it to
// xdg-open. launch_linux_installer leads: it verifies the file, picks dpkg or rpm by extension,
// starts the command with start_program, suspends in wait_child and turns the exit status into a
// result. A start failure, a timeout or an unclear exit leads on to open_linux_installer, which
// uses the same two helpers but checks no digest itself. Children are watched through a pidfd, so
// waiting does not block the executor's thread.
extern char** environ;

namespace ravu2::updates {
namespace {

namespace fs = std::filesystem;

// A started child and a descriptor that becomes readable when it ends.
struct Child {
    pid_t pid = -1;
    // Child has no destructor, so the caller must take this descriptor over; both callers wrap it
    // in a stream_descriptor, which closes it.
    int pidfd = -1;
};

// Starts the program (looked up on PATH) with its arguments, never through a shell.
std::expected<Child, std::string> start_program(const std::vector<std::string>& args) {
    // The pointers borrow from args, which must stay unchanged until the spawn returns. The cast
    // only satisfies the signature of posix_spawnp, and the list must end with a null pointer.
    std::vector<char*> argv;
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    pid_t pid = -1;
    // posix_spawnp returns the error number itself, so rc is read here and not errno.
    const int rc = ::posix_spawnp(&pid, argv[0], nullptr, nullptr, argv.data(), environ);
    if (rc != 0) return std::unexpected(std::string(std::strerror(rc)));
    // The pid cannot be reused before the child is reaped, so the descriptor refers to this child
    // even if it has already ended.
    const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
    // The errno text is taken before the thread starts, because later calls may overwrite errno.
    if (pidfd < 0) {
        // Cannot watch it without blocking: let a reaper thread own it.
        const std::string why = std::strerror(errno);
        std::thread([pid] {
            int st = 0;
            while (::waitpid(pid, &st, 0) < 0 && errno == EINTR) {
            }
        }).detach();
        return std::unexpected("cannot watch the process: " + why);
    }
    return Child{pid, pidfd};
}

// Tells how the wait ended, not whether the program succeeded: a child that returned 1 or died
// from a signal still counts as Exited.
enum class WaitEnd { Exited, TimedOut, Failed };

struct Waited {
    WaitEnd end = WaitEnd::Failed;
    // Raw waitpid status, meaningful only with Exited; error is filled only with Failed.
    int status = 0;
    std::string error;
};

// Waits for the child to end, at most `limit` when one is given, without
// holding a thread. On TimedOut the child is still running and not reaped.
Task<Waited> wait_child(asio::posix::stream_descriptor& watch, pid_t pid, std::optional<std::chrono::milliseconds> limit) {
    using namespace asio::experimental::awaitable_operators;
    Waited out;
    if (limit) {
        asio::steady_timer timer(watch.get_executor(), *limit);
        // The first wait to complete cancels the other. as_tuple delivers errors as values instead
        // of exceptions, so index 0 means the descriptor completed, with or without an error, and
        // index 1 means the timer did.
        auto first = co_await (watch.async_wait(asio::posix::stream_descriptor::wait_read, asio::experimental::as_tuple(asio::use_awaitable)) ||
                               timer.async_wait(asio::experimental::as_tuple(asio::use_awaitable)));
        if (first.index() == 1) {
            out.end = WaitEnd::TimedOut;
            co_return out;
        }
        if (auto [ec] = std::get<0>(first); ec) {
            out.error = ec.message();
            co_return out;
        }
    } else {
        auto [ec] = co_await watch.async_wait(asio::posix::stream_descriptor::wait_read, asio::experimental::as_tuple(asio::use_awaitable));
        if (ec) {
            out.error = ec.message();
            co_return out;
        }
    }
    int st = 0;
    pid_t r = -1;
    // A readable pidfd means the child has ended, so this call reaps it without a real wait; it is
    // repeated only when a signal interrupts it.
    while ((r = ::waitpid(pid, &st, 0)) < 0 && errno == EINTR) {
    }
    if (r < 0) {
        out.error = std::strerror(errno);
        co_return out;
    }
    out.end = WaitEnd::Exited;
    out.status = st;
    co_return out;
}

// Decodes the raw status for messages: on Linux 768 becomes "exit status: 3" and 9 becomes
// "signal: 9".
std::string status_text(int st) {
    if (WIFEXITED(st)) return "exit status: " + std::to_string(WEXITSTATUS(st));
    if (WIFSIGNALED(st)) return "signal: " + std::to_string(WTERMSIG(st));
    return "status " + std::to_string(st);
}

// WIFEXITED has to be tested first: a child killed by signal 9 has an exit-code field of 0 and
// would otherwise pass for success.
bool exited_with(int st, int code) { return WIFEXITED(st) && WEXITSTATUS(st) == code; }

// The extension after the last '.' of the file name, ASCII lower-cased.
std::optional<std::string> extension_of(const fs::path& path) {
    // "tool_1.2.DEB" gives "deb", a name ending in a dot gives an empty text, and a name without a
    // dot gives nullopt.
    const std::string name = path.filename().string();
    const auto dot = name.rfind('.');
    if (dot == std::string::npos) return std::nullopt;
    std::string ext = name.substr(dot + 1);
    for (char& c : ext)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return ext;
}

// The package matches the digest the version document published, both as it
// was downloaded and as it lies on disk now.
std::optional<std::string> integrity_failure(const fs::path& path, const PackageDigests& digests) {
    // A missing published digest is a refusal, not a skipped check. nullopt from this function
    // means the package passed.
    if (!digests.published)
        return "The update package was not installed: the version information publishes no SHA-256 digest for it";
    // Digests are compared as text, so the published one must be lower-case hex like the computed
    // ones.
    if (digests.downloaded != *digests.published)
        return "The update package was not installed: the downloaded file does not match its published SHA-256 digest";
    const auto now = crypto::file_sha256_hex(path);
    if (!now) return "The update package was not installed: the downloaded file could not be read to check it";
    if (*now != *digests.published)
        return "The update package was not installed: the file changed after the download and no longer matches its "
               "published SHA-256 digest";
    return std::nullopt;
}

}  // namespace

// Success means xdg-open returned 0 or was still running at the limit; neither says that the
// package was installed.
Task<HandOverResult> open_linux_installer(App& app, std::string path_text, std::chrono::milliseconds limit) {
    auto child = start_program({"xdg-open", path_text});
    if (!child) co_return std::unexpected("failed to open installer: " + child.error());
    asio::posix::stream_descriptor watch(app.executor().asio_executor(), child->pidfd);
    auto waited = co_await wait_child(watch, child->pid, limit);
    switch (waited.end) {
        case WaitEnd::Exited:
            if (exited_with(waited.status, 0)) co_return HandOver::HandedToDesktop;
            co_return std::unexpected("xdg-open could not open the installer (" + status_text(waited.status) + ")");
        case WaitEnd::Failed: co_return std::unexpected("failed to wait for xdg-open: " + waited.error);
        case WaitEnd::TimedOut: {
            // Still opening: it keeps running on its own and is reaped when it ends.
            std::thread([pid = child->pid] {
                int st = 0;
                while (::waitpid(pid, &st, 0) < 0 && errno == EINTR) {
                }
            }).detach();
            co_return HandOver::HandedToDesktop;
        }
    }
    co_return HandOver::HandedToDesktop;
}

Task<HandOverResult> launch_linux_installer(App& app, fs::path path, PackageDigests digests, HandOverLimits limits) {
    // This comes before any program is started, so the fallbacks below also work on a file that
    // passed.
    if (auto failure = integrity_failure(path, digests)) co_return std::unexpected(*failure);
    const std::string path_text = path_to_string(path);
    const auto ext = extension_of(path);
    std::string program;
    std::string option;
    // A name without an extension matches neither text and takes the xdg-open branch.
    if (ext == "deb") program = "dpkg", option = "-i";
    else if (ext == "rpm") program = "rpm", option = "-U";
    else {
        spdlog::warn("[update] Unsupported Linux installer extension for {}, falling back to xdg-open", path_text);
        co_return co_await open_linux_installer(app, path_text, limits.xdg_open);
    }

    // For a Debian package this runs pkexec dpkg -i with the path as one argument, so spaces in it
    // need no quoting.
    auto child = start_program({"pkexec", program, option, path_text});
    if (!child) {
        spdlog::warn("[update] Failed to start pkexec {} ({}), falling back to xdg-open", program, child.error());
        co_return co_await open_linux_installer(app, path_text, limits.xdg_open);
    }
    asio::posix::stream_descriptor watch(app.executor().asio_executor(), child->pidfd);
    auto waited = co_await wait_child(watch, child->pid, limits.pkexec);
    if (waited.end == WaitEnd::Exited) {
        if (exited_with(waited.status, 0)) co_return HandOver::Installed;
        // pkexec returns 126 when the authorization dialog is dismissed. That is a decision by the
        // user, so it ends here instead of opening the package another way.
        if (exited_with(waited.status, 126)) {
            spdlog::warn("[update] User declined the pkexec authorization for {}", program);
            co_return std::unexpected(std::string("Installer elevation was declined by the user"));
        }
        spdlog::warn("[update] pkexec {} failed ({}), falling back to xdg-open", program, status_text(waited.status));
    } else if (waited.end == WaitEnd::Failed) {
        spdlog::warn("[update] Failed to wait for pkexec {} ({}), falling back to xdg-open", program, waited.error);
    } else {
        // The unlimited wait reaps the killed child before xdg-open starts. It is entered only if
        // the signal was sent, since otherwise it could last as long as the child does.
        if (::kill(child->pid, SIGKILL) == 0) co_await wait_child(watch, child->pid, std::nullopt);
        spdlog::warn("[update] pkexec {} timed out, falling back to xdg-open", program);
    }
    co_return co_await open_linux_installer(app, path_text, limits.xdg_open);
}

}  // namespace ravu2::updates
