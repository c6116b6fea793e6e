/*
 * Runs the host binary as a child process for a test, either with one request as an argument or
 * with JSON lines on standard input. Both ways start from isolated_env() and lay the caller's
 * variables over it. A session's output is split and parsed once, after the child's run has
 * returned, and replies() and events() then filter those parsed lines without touching the raw
 * output kept in run.
 */
#include "support/paths.hpp"
#include "support/headless.hpp"

#include <sstream>

namespace ravu2::test {

std::filesystem::path headless_path() { return std::filesystem::path(::ravu2::test::binary_dir()) / "ravu2-headless"; }
std::filesystem::path gui_path() { return std::filesystem::path(::ravu2::test::binary_dir()) / "ravu2"; }
std::vector<std::string> gui_command() {
    return {std::string(::ravu2::test::source_dir()) + "/tests/support/desktop-session.sh", gui_path().string()};
}

std::map<std::string, std::string> isolated_env(const std::filesystem::path& home) {
    return {{"HOME", home.string()},
            {"XDG_DATA_HOME", (home / ".local/share").string()},
            {"XDG_CACHE_HOME", (home / ".cache").string()},
            {"XDG_CONFIG_HOME", (home / ".config").string()},
            {"XDG_STATE_HOME", (home / ".local/state").string()}};
}

RunResult headless_invoke(const std::filesystem::path& home, const nlohmann::json& request,
                          std::map<std::string, std::string> extra_env) {
    return headless_invoke_text(home, request.dump(), std::move(extra_env));
}

RunResult headless_invoke_text(const std::filesystem::path& home, const std::string& argument,
                               std::map<std::string, std::string> extra_env, std::chrono::milliseconds timeout) {
    RunOptions opts;
    opts.env = isolated_env(home);
    // Assigned rather than inserted, so a caller's own HOME or XDG variable wins over the isolated
    // one.
    for (auto& [k, v] : extra_env) opts.env[k] = v;
    opts.timeout = timeout;
    return run({headless_path().string(), "invoke", argument}, opts);
}

SessionResult headless_session(const std::filesystem::path& home, const std::vector<nlohmann::json>& input,
                               std::map<std::string, std::string> extra_env) {
    RunOptions opts;
    opts.env = isolated_env(home);
    for (auto& [k, v] : extra_env) opts.env[k] = v;
    std::string text;
    // dump() without an indent escapes line breaks inside strings, so each value takes exactly one
    // line.
    for (const auto& line : input) text += line.dump() + "\n";
    opts.input = text;
    SessionResult out{run({headless_path().string(), "session"}, opts), {}};
    std::istringstream in(out.run.out);
    std::string line;
    while (std::getline(in, line)) {
        // With exceptions turned off, a line that is not JSON, a blank one included, comes back as
        // a discarded value instead of throwing.
        auto j = nlohmann::json::parse(line, nullptr, false);
        if (!j.is_discarded()) out.lines.push_back(std::move(j));
    }
    return out;
}

std::vector<nlohmann::json> SessionResult::replies() const {
    std::vector<nlohmann::json> out;
    for (const auto& l : lines)
        if (l.is_object() && l.contains("reply")) out.push_back(l["reply"]);
    return out;
}

std::vector<nlohmann::json> SessionResult::events(const std::string& name) const {
    std::vector<nlohmann::json> out;
    // value() throws on anything but an object, so the type check must come first.
    for (const auto& l : lines)
        if (l.is_object() && l.value("event", "") == name) out.push_back(l["payload"]);
    return out;
}

}  // namespace ravu2::test
