/*
 * Nothing is remembered between calls: the readers parse the child's whole accumulated output
 * afresh, and a request counts the replies already there, writes one line and polls until the
 * count has grown. Single replies and those of a parallel batch are told apart by the "index" key,
 * so each kind has its own count. A reply is tied to its request only by its place in the output,
 * so calls must follow one another, not overlap. After close() or kill9() the child pointer is
 * null, and only close() and running() may still be called.
 */
#pragma once
// A `ravu2-headless session` kept open while the test acts around it: requests
// are written one line at a time and their replies waited for.

#include <signal.h>

#include <chrono>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/headless.hpp"
#include "support/process.hpp"

#include "support/ports.hpp"

namespace ravu2::test {

template <class F>
bool eventually(F f, std::chrono::milliseconds limit = std::chrono::seconds(15)) {
    return wait_until(f, limit);
}

class RuntimeSession {
public:
    // `prefix`: a command the host runs under (for example "ip netns exec <ns>");
    // `exe`: another copy of the host (one with its own resources folder beside it).
    RuntimeSession(const std::filesystem::path& home, const std::map<std::string, std::string>& extra_env,
                   std::vector<std::string> prefix = {}, const std::filesystem::path& exe = headless_path()) {
        RunOptions opts;
        opts.env = isolated_env(home);
        // Applied after the isolated defaults, so a caller's value wins where both name the same
        // variable.
        for (const auto& [k, v] : extra_env) opts.env[k] = v;
        prefix.push_back(exe.string());
        prefix.push_back("session");
        child_ = std::make_unique<Child>(prefix, opts);
    }
    ~RuntimeSession() { close(); }

    void close() {
        // Lets the destructor run after an explicit close() or kill9().
        if (!child_) return;
        // End of input is the host's cue to finish by itself; stop() is used only if it still runs
        // after 20 seconds.
        child_->close_input();
        if (!eventually([&] { return !child_->running(); }, std::chrono::seconds(20))) child_->stop();
        child_.reset();
    }
    void kill9() {
        ::kill(child_->pid(), SIGKILL);
        eventually([&] { return !child_->running(); });
        child_.reset();
    }
    pid_t pid() const { return child_->pid(); }
    bool running() { return child_ && child_->running(); }

    // All JSON lines written so far (log lines are skipped).
    std::vector<nlohmann::json> lines() const {
        std::vector<nlohmann::json> out;
        std::istringstream in(child_->output());
        std::string line;
        while (std::getline(in, line)) {
            if (line.empty() || line[0] != '{') continue;
            // A poll can catch a line half written. With exceptions off such a line parses as
            // discarded and is skipped, and a later call sees it whole.
            auto j = nlohmann::json::parse(line, nullptr, false);
            if (!j.is_discarded()) out.push_back(std::move(j));
        }
        return out;
    }
    std::string output() const { return child_->output(); }
    std::vector<nlohmann::json> events(const std::string& name) const {
        std::vector<nlohmann::json> out;
        for (auto& l : lines())
            if (l.value("event", "") == name) out.push_back(l["payload"]);
        return out;
    }
    std::vector<nlohmann::json> replies() const {
        std::vector<nlohmann::json> out;
        for (auto& l : lines())
            if (l.contains("reply") && !l.contains("index")) out.push_back(l["reply"]);
        return out;
    }

    nlohmann::json request(const std::string& channel, const nlohmann::json& payload = nullptr,
                           std::chrono::milliseconds limit = std::chrono::seconds(90)) {
        // Counted before the write: a quick reply counted as old would leave the wait below
        // running to its limit.
        const auto before = replies().size();
        child_->write_input(nlohmann::json{{"request", {{"channel", channel}, {"payload", payload}}}}.dump() + "\n");
        if (!eventually([&] { return replies().size() > before; }, limit))
            throw std::runtime_error("no reply to " + channel + "; output:\n" + output());
        // With three replies already present, before is 3 and the new one is element 3.
        return replies()[before];
    }
    // Several requests at once; the replies in request order.
    std::vector<nlohmann::json> parallel(const std::vector<std::pair<std::string, nlohmann::json>>& requests) {
        nlohmann::json items = nlohmann::json::array();
        for (const auto& [c, p] : requests) items.push_back({{"request", {{"channel", c}, {"payload", p}}}});
        auto indexed = [&] {
            std::vector<nlohmann::json> out;
            for (auto& l : lines())
                if (l.contains("index")) out.push_back(l);
            return out;
        };
        const auto before = indexed().size();
        child_->write_input(nlohmann::json{{"parallel", items}}.dump() + "\n");
        if (!eventually([&] { return indexed().size() >= before + requests.size(); }, std::chrono::seconds(90)))
            throw std::runtime_error("parallel replies missing; output:\n" + output());
        std::vector<nlohmann::json> out(requests.size());
        auto all = indexed();
        // Replies are placed by their index, not by arrival: with before at 4, entries 4 and 5
        // carrying index 1 and 0 fill slots 1 and 0.
        for (std::size_t i = before; i < all.size(); ++i) out[all[i]["index"].get<std::size_t>()] = all[i]["reply"];
        return out;
    }
    bool log_contains(const std::string& text) const { return output().find(text) != std::string::npos; }

private:
    std::unique_ptr<Child> child_;
};

// A file that cannot be opened gives an empty string, which the fixture's engine_pid() turns into
// 0.
inline std::string read_text(const std::filesystem::path& p) {
    std::ifstream in(p);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

}  // namespace ravu2::test
