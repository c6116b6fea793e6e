#include "auth/openers.hpp"

#include <spawn.h>
#include <sys/wait.h>

#include <cerrno>
#include <cstring>
#include <optional>
#include <thread>

#include <spdlog/spdlog.h>

#include "core/text.hpp"
#include "http/curl_library.hpp"
#include "http/json_request.hpp"

extern char** environ;

namespace ravu2::auth {
namespace {

// Starts argv[0] (looked up on PATH); the pid, or the errno of the failure.
std::expected<pid_t, int> spawn_program(const std::vector<std::string>& args) {
    std::vector<char*> argv;
    argv.reserve(args.size() + 1);
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    pid_t pid = -1;
    int rc = posix_spawnp(&pid, argv[0], nullptr, nullptr, argv.data(), environ);
    if (rc != 0) return std::unexpected(rc);
    return pid;
}

int wait_child(pid_t pid) {
    int status = 0;
    while (waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) return -1;
    }
    return status;
}

}  // namespace

namespace {

// Runs the desktop's openers in turn on `target`: none when one started and
// succeeded, else the reason.
std::optional<std::string> run_opener(const std::string& target) {
    const std::vector<std::vector<std::string>> openers = {
        {"xdg-open", target}, {"gio", "open", target}, {"gnome-open", target}, {"kde-open", target}};
    std::string reason = "no opener could be started";
    for (const auto& argv : openers) {
        auto pid = spawn_program(argv);
        if (!pid) {
            reason = argv[0] + ": " + std::strerror(pid.error());
            continue;
        }
        int status = wait_child(*pid);
        if (status >= 0 && WIFEXITED(status) && WEXITSTATUS(status) == 0) return std::nullopt;
        std::string why = status >= 0 && WIFEXITED(status) ? "exit status: " + std::to_string(WEXITSTATUS(status))
                                                          : std::string("terminated abnormally");
        return argv[0] + " " + why;
    }
    return reason;
}

}  // namespace

Status open_external_url(std::string_view url, const std::optional<std::string>& shown) {
    auto normal = http::validate_http_url(url);
    if (!normal) return std::unexpected(normal.error());
    if (auto failed = run_opener(*normal)) {
        const std::string& address = shown ? *shown : *normal;
        spdlog::warn("[app] Could not open {} in the browser: {}", address, *failed);
        return fail("INTERNAL_ERROR", "Failed to open external URL", json{{"reason", *failed}, {"url", address}});
    }
    return {};
}

std::string auto_login_page_address(std::string_view link, const std::optional<std::string>& redirect_path) {
    auto normal = http::validate_http_url(link);
    if (!normal) return "";
    http::CurlUrl u = http::parse_curl_url(*normal, 0);
    if (!u) return "";
    const auto& curl = http::curl_library();
    for (CURLUPart part : {CURLUPART_USER, CURLUPART_PASSWORD, CURLUPART_OPTIONS, CURLUPART_QUERY, CURLUPART_FRAGMENT})
        curl.url_set(u.get(), part, nullptr, 0);
    // A relative address is resolved against the link; the link's query went above.
    const std::string page = redirect_path ? trim(*redirect_path) : std::string();
    if (curl.url_set(u.get(), CURLUPART_URL, page.empty() ? "./" : page.c_str(), CURLU_URLENCODE) != CURLUE_OK) {
        curl.url_set(u.get(), CURLUPART_PATH, "/", 0);
    }
    // A redirect path that is an address of its own may carry credentials again.
    curl.url_set(u.get(), CURLUPART_USER, nullptr, 0);
    curl.url_set(u.get(), CURLUPART_PASSWORD, nullptr, 0);
    return http::curl_url_part(u.get(), CURLUPART_URL, CURLU_NO_DEFAULT_PORT).value_or("");
}

std::optional<std::string> open_with_default_app(const std::string& path) { return run_opener(path); }

void open_time_settings() {
    const std::vector<std::vector<std::string>> programs = {
        {"gnome-control-center", "datetime"}, {"systemsettings", "kcm_clock"}, {"kcmshell5", "clock"}};
    for (const auto& argv : programs) {
        auto pid = spawn_program(argv);
        if (!pid) continue;
        // Left running on its own; a detached waiter reaps it when it ends.
        std::thread([p = *pid] { wait_child(p); }).detach();
        return;
    }
}

}  // namespace ravu2::auth
