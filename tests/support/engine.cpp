/*
 * Gives tests the real sing-box engine, either for a one-off configuration check or as a running
 * child process. Both routes write the configuration into a temporary folder of their own, which
 * also serves as the engine's working folder, and both find the binary through engine_path, which
 * throws when it is missing.
 */
#include "support/paths.hpp"
#include "support/engine.hpp"

#include <stdexcept>

namespace ravu2::test {

std::filesystem::path engine_path() {
    std::filesystem::path p = ::ravu2::test::configured_engine_path();
    if (p.empty() || !std::filesystem::exists(p))
        throw std::runtime_error("the sing-box engine is missing (configure with -DRAVU2_ENGINE_PATH from scripts/build-engine.sh)");
    return p;
}

std::string engine_check(const std::string& config_text) {
    TempDir dir("ravu2-check");
    write_file(dir / "config.json", config_text);
    auto r = run({engine_path().string(), "check", "-c", (dir / "config.json").string(), "-D", dir.path().string()});
    if (r.exit_code == 0) return {};
    // A rejection must never look like the empty string that means accepted, so without error
    // output the text still ends in something like " (exit 1)".
    return r.err.empty() ? r.out + " (exit " + std::to_string(r.exit_code) + ")" : r.err;
}

nlohmann::json mixed_runtime_config(int mixed_port, int control_port, const std::string& secret) {
    using nlohmann::json;
    // The explicit json::array calls keep one-element lists as JSON arrays, which the engine
    // expects for inbounds and outbounds.
    return {{"log", {{"level", "info"}}},
            {"inbounds", json::array({{{"type", "mixed"}, {"tag", "mixed-in"}, {"listen", "127.0.0.1"},
                                       {"listen_port", mixed_port}}})},
            {"outbounds", json::array({{{"type", "direct"}, {"tag", "direct"}}})},
            {"experimental",
             {{"clash_api", {{"external_controller", "127.0.0.1:" + std::to_string(control_port)}, {"secret", secret}}}}}};
}

EngineInstance::EngineInstance(const nlohmann::json& config, std::vector<std::string> prefix)
    : EngineInstance(config.dump(2), std::move(prefix)) {}

EngineInstance::EngineInstance(const std::string& config_text, std::vector<std::string> prefix) {
    write_file(dir_ / "config.json", config_text);
    // The engine command goes after the prefix, so "ip netns exec ns" becomes the start of one
    // command line. The configuration file must already be written, since the child reads it on
    // starting.
    prefix.insert(prefix.end(), {engine_path().string(), "run", "-c", (dir_ / "config.json").string(), "-D",
                                 dir_.path().string()});
    child_ = std::make_unique<Child>(prefix);
}

EngineInstance::~EngineInstance() {
    // Runs before the members are destroyed, so the engine has been told to stop while its working
    // folder still exists.
    if (child_) child_->stop();
}

}  // namespace ravu2::test
