/*
 * Gathers what a start log line needs: digests of binary and configuration, the engine's version
 * text and a summary of the configuration. The version comes from running the binary with
 * "version" as a child process under a time limit, with both output streams read through pipes.
 * The answer is cached by the binary's digest under a mutex, so the same content is not run again
 * after a successful probe. The summary replaces node tags, servers and TLS names with short
 * fingerprints. Blocking work goes through app.blocking, and a failed probe turns into "unknown"
 * in the log line.
 */
#include "singbox/start_diagnostics.hpp"
#include "core/json_strict.hpp"
#include "crypto/crypto.hpp"

#include <cerrno>
#include <chrono>
#include <map>
#include <mutex>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <spdlog/spdlog.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include "singbox/resources.hpp"
#include "core/text.hpp"

extern char** environ;

namespace ravu2::singbox {
namespace fs = std::filesystem;

namespace {

// Applies to each stream separately, so one probe keeps at most twice this amount.
constexpr std::size_t kProbeOutputCap = 8192;

std::mutex g_version_cache_mutex;
// Keyed by content digest, not path: a copy elsewhere shares the entry, and a replaced binary gets
// a new one.
std::map<std::string, std::string>& version_cache() {
    static std::map<std::string, std::string> cache;
    return cache;
}

// The exit code stays -1 when the child was not spawned, timed out, was ended by a signal or could
// not be waited for.
struct ProbeOutcome {
    bool timed_out = false;
    bool spawned = false;
    int exit_code = -1;
    std::string out;
    std::string err;
};

// Resetting to -1 makes a second call harmless, and a descriptor that was never opened can be
// passed too.
void close_fd(int& fd) {
    if (fd >= 0) ::close(fd);
    fd = -1;
}

// Reads what is available from a non-blocking pipe, keeping at most the cap.
// Returns false once the pipe reached end of file or failed.
bool drain(int fd, std::string& into) {
    char buf[4096];
    while (true) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n > 0) {
            // With 8000 bytes held there is room for 192; at the cap there is room for 0. Reading
            // goes on regardless and drops the excess, since a full pipe would block the child and
            // turn a chatty one into a timeout.
            std::size_t room = kProbeOutputCap - std::min(kProbeOutputCap, into.size());
            into.append(buf, std::min<std::size_t>(room, static_cast<std::size_t>(n)));
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        // The pipe is empty for now but still open, so the caller keeps polling it.
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return true;
        return false;  // EOF or a read error: this reader ends with what it has
    }
}

// Runs the binary and returns once it has been reaped, so no zombie is left. Blocks the calling
// thread for about the limit at most while the child runs.
ProbeOutcome run_version_probe(const fs::path& binary, std::chrono::milliseconds limit) {
    ProbeOutcome o;
    int out_pipe[2] = {-1, -1};
    int err_pipe[2] = {-1, -1};
    // Close-on-exec keeps the original pipe ends out of the child; the copies made by dup2 on 1
    // and 2 lose that flag and survive the exec.
    if (::pipe2(out_pipe, O_CLOEXEC) != 0) return o;
    if (::pipe2(err_pipe, O_CLOEXEC) != 0) {
        close_fd(out_pipe[0]);
        close_fd(out_pipe[1]);
        return o;
    }
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    // Gives the child an empty standard input, so it cannot wait for input or read from this
    // process's own.
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&fa, out_pipe[1], 1);
    posix_spawn_file_actions_adddup2(&fa, err_pipe[1], 2);
    const std::string path = binary.string();
    char arg0[] = "sing-box";
    char arg1[] = "version";
    char* argv[] = {arg0, arg1, nullptr};
    pid_t pid = -1;
    int rc = posix_spawn(&pid, path.c_str(), &fa, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&fa);
    // The parent must drop its write ends, or the pipes would never reach end of file after the
    // child exits.
    close_fd(out_pipe[1]);
    close_fd(err_pipe[1]);
    if (rc != 0) {
        close_fd(out_pipe[0]);
        close_fd(err_pipe[0]);
        return o;
    }
    o.spawned = true;
    // Gives -1 where the call is not supported, which selects the timed fallback below. The pid
    // cannot be reused in between, because the child has not been waited for yet.
    int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
    ::fcntl(out_pipe[0], F_SETFL, O_NONBLOCK);
    ::fcntl(err_pipe[0], F_SETFL, O_NONBLOCK);

    // A steady clock, so that setting the system time neither shortens nor stretches the limit.
    const auto deadline = std::chrono::steady_clock::now() + limit;
    bool out_open = true, err_open = true, exited = false;
    int status = 0;
    while (!exited) {
        const auto now = std::chrono::steady_clock::now();
        if (now >= deadline) break;
        // The cast drops fractions: with 0.4 ms left it gives 0, and poll would return at once in
        // a busy loop. Adding 1 makes that a wait of 1 ms.
        const int wait_ms = static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now).count()) + 1;
        pollfd fds[3];
        nfds_t n = 0;
        int out_idx = -1, err_idx = -1, pid_idx = -1;
        // A pipe that has ended is left out, because its hang-up state would make each poll return
        // immediately. The index stays -1 for a descriptor that is not in this round.
        if (out_open) { out_idx = static_cast<int>(n); fds[n++] = {out_pipe[0], POLLIN, 0}; }
        if (err_open) { err_idx = static_cast<int>(n); fds[n++] = {err_pipe[0], POLLIN, 0}; }
        if (pidfd >= 0) { pid_idx = static_cast<int>(n); fds[n++] = {pidfd, POLLIN, 0}; }
        // Without a process descriptor the exit is checked every 20 ms.
        int r = ::poll(fds, n, pidfd >= 0 ? wait_ms : std::min(wait_ms, 20));
        // After an interrupted poll the loop goes on; other errors leave it and are handled like a
        // timeout.
        if (r < 0 && errno != EINTR) break;
        if (out_idx >= 0 && fds[out_idx].revents) out_open = drain(out_pipe[0], o.out);
        if (err_idx >= 0 && fds[err_idx].revents) err_open = drain(err_pipe[0], o.err);
        // With a process descriptor the child is waited for only once that descriptor signals.
        // Without one it is asked every round, and WNOHANG returns 0 while it still runs.
        if (pidfd < 0 || (pid_idx >= 0 && fds[pid_idx].revents)) {
            pid_t w = ::waitpid(pid, &status, WNOHANG);
            if (w == pid || w < 0) {
                exited = true;
                // The wait itself failed, so the exit status is unknown; -1 marks that for the
                // exit code below.
                if (w < 0) status = -1;
            }
        }
    }
    if (!exited) {
        o.timed_out = true;
        ::kill(pid, SIGKILL);
        // SIGKILL cannot be caught, so this blocking wait reaps the child soon. It is repeated
        // when a signal interrupts it.
        while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
    } else {
        // Whatever the child wrote before it ended is still in the pipes.
        if (out_open) drain(out_pipe[0], o.out);
        // The pipes are non-blocking, so a descendant that still holds a write end cannot stall
        // this last read.
        if (err_open) drain(err_pipe[0], o.err);
        o.exit_code = (status != -1 && WIFEXITED(status)) ? WEXITSTATUS(status) : -1;
    }
    close_fd(pidfd);
    close_fd(out_pipe[0]);
    close_fd(err_pipe[0]);
    return o;
}

// The dereference is valid because the fingerprint is absent only for absent text, and a string is
// passed here. Other types give null.
json fingerprint_or_null(const json& obj, const char* key) {
    auto it = obj.find(key);
    if (it == obj.end() || !it->is_string()) return nullptr;
    return *redacted_fingerprint(it->get<std::string>());
}

// Copies the value as it stands, whatever its type, so use it only for fields that may appear in
// the log unmasked.
json copy_or_null(const json& obj, const char* key) {
    auto it = obj.find(key);
    return it == obj.end() ? json(nullptr) : *it;
}

}  // namespace

// Accepts arbitrary text. Unparsable text gives only parseError; valid JSON that is not an object
// gives the defaults, with level "unset" and two empty lists.
json runtime_config_diagnostic_summary(std::string_view config_text) {
    json doc = parse_json_or_discarded(config_text);
    if (doc.is_discarded()) return json{{"parseError", true}};
    json summary{{"logLevel", "unset"}, {"inbounds", json::array()}, {"hysteria2", json::array()}};
    if (!doc.is_object()) return summary;
    if (auto log = doc.find("log"); log != doc.end() && log->is_object())
        if (auto lvl = log->find("level"); lvl != log->end() && lvl->is_string()) summary["logLevel"] = *lvl;
    if (auto in = doc.find("inbounds"); in != doc.end() && in->is_array()) {
        for (const auto& inbound : *in) {
            if (!inbound.is_object()) continue;
            auto t = inbound.find("type");
            auto l = inbound.find("listen");
            summary["inbounds"].push_back(json{
                {"type", (t != inbound.end() && t->is_string()) ? *t : json("unknown")},
                {"listen", (l != inbound.end() && l->is_string()) ? *l : json(nullptr)},
                {"listenPort", copy_or_null(inbound, "listen_port")},
            });
        }
    }
    if (auto outs = doc.find("outbounds"); outs != doc.end() && outs->is_array()) {
        for (const auto& ob : *outs) {
            if (!ob.is_object()) continue;
            auto t = ob.find("type");
            // The comparison is case-sensitive, and outbounds of other types do not appear in the
            // summary.
            if (t == ob.end() || !t->is_string() || *t != "hysteria2") continue;
            auto tls = ob.find("tls");
            const bool tls_obj = tls != ob.end() && tls->is_object();
            std::size_t alpn = 0;
            json sni = nullptr;
            if (tls_obj) {
                sni = fingerprint_or_null(*tls, "server_name");
                // Only the number of entries is kept; a missing or non-array value counts as 0.
                if (auto a = tls->find("alpn"); a != tls->end() && a->is_array()) alpn = a->size();
            }
            summary["hysteria2"].push_back(json{
                {"tag", fingerprint_or_null(ob, "tag")},
                {"server", fingerprint_or_null(ob, "server")},
                {"serverPort", copy_or_null(ob, "server_port")},
                {"serverPorts", copy_or_null(ob, "server_ports")},
                {"obfsEnabled", ob.contains("obfs")},
                {"tlsEnabled", tls_obj},
                {"sni", sni},
                {"alpnCount", alpn},
            });
        }
    }
    return summary;
}

// Puts multi-line output on one log line: "one\n\n two \n" becomes "one | two", since lines are
// trimmed and blank ones dropped.
std::string join_output_lines(std::string_view text) {
    std::string out;
    std::size_t start = 0;
    // The bound includes the end: for "a\n" the second pass starts at 2, the text's size, finds an
    // empty rest and stops.
    while (start <= text.size()) {
        std::size_t nl = text.find('\n', start);
        std::string_view line = text.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start);
        std::string t = trim(line);
        if (!t.empty()) {
            if (!out.empty()) out += " | ";
            out += t;
        }
        if (nl == std::string_view::npos) break;
        start = nl + 1;
    }
    return out;
}

// Gives none when the binary is not executable, cannot be read, cannot be spawned or times out.
// None of these is cached, so the next call tries again.
Task<std::optional<std::string>> probe_singbox_version(App& app, fs::path binary_path) {
    const auto limit = resource_settings().version_probe_timeout;
    auto probed = co_await app.blocking([&]() -> std::optional<std::string> {
        if (!binary_accessible(binary_path)) return std::nullopt;
        auto digest = file_sha256_hex(binary_path);
        if (!digest) return std::nullopt;
        {
            // The lock is released before the child runs, so a slow probe does not hold up others.
            // Two simultaneous first calls may therefore both run the binary and store their text.
            std::lock_guard lock(g_version_cache_mutex);
            auto it = version_cache().find(*digest);
            if (it != version_cache().end()) return it->second;
        }
        auto o = run_version_probe(binary_path, limit);
        if (!o.spawned) return std::nullopt;
        if (o.timed_out) {
            spdlog::warn("[sing-box] probe_singbox_version timed out after {}s; process killed for \"{}\"",
                         std::chrono::duration<double>(limit).count(), path_to_string(binary_path));
            return std::nullopt;
        }
        // The output may be arbitrary bytes, and the cap can cut a character in half, so it is
        // made valid UTF-8 before it is logged.
        std::string text = to_valid_utf8(o.out);
        // Standard error is used only when standard output is blank; the two are not mixed.
        if (is_blank(text)) text = to_valid_utf8(o.err);
        std::string joined = join_output_lines(text);
        if (joined.empty()) joined = "unknown";
        spdlog::info("event=kernel.version binarySha256=sha256:{} exitCode={} output=\"{}\"", *digest, o.exit_code, joined);
        std::lock_guard lock(g_version_cache_mutex);
        // Stored whatever the exit code was, and "unknown" is stored too, so a silent binary is
        // not run again.
        version_cache()[*digest] = joined;
        return joined;
    });
    co_return probed;
}

// Takes its texts and paths by value, because they are used after suspensions when the caller's
// own may be gone.
Task<void> log_runtime_start_diagnostics(App& app, fs::path binary_path, fs::path config_path, std::string config_text,
                                         std::string proxy_mode) {
    // Hashes the text passed in, not the file at config_path, which only supplies the path shown
    // in the log.
    const std::string config_sha = crypto::sha256_hex(config_text);
    auto binary_digest = co_await app.blocking([&] { return file_sha256_hex(binary_path); });
    // An unreadable binary does not stop the log line; its digest is shown as "unavailable".
    const std::string binary_sha = binary_digest ? "sha256:" + *binary_digest : "unavailable";
    auto version = co_await probe_singbox_version(app, binary_path);
    const json summary = runtime_config_diagnostic_summary(config_text);
    std::string resource_version = trim(resource_settings().resource_version);
    if (resource_version.empty()) resource_version = "unknown";
    spdlog::info("[sing-box][diagnostic] proxyMode={} resourceVersion={} version=\"{}\" binarySha256={} configSha256={} "
                 "configPath={} summary={}",
                 proxy_mode, resource_version, version.value_or("unknown"), binary_sha, config_sha,
                 path_to_string(config_path), summary.dump());
}

}  // namespace ravu2::singbox
