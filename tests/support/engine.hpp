#pragma once
// The real sing-box for tests: path, `check`, and a running instance.

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/process.hpp"
#include "support/temp_dir.hpp"

namespace ravu2::test {

// The engine built by scripts/build-engine.sh. A test that needs it fails
// (never skips) when it is missing.
std::filesystem::path engine_path();

// `sing-box check`; empty string when the configuration is accepted, else the engine's complaint.
std::string engine_check(const std::string& config_text);

// A client engine reduced to what a runtime start looks at: a mixed inbound on
// 127.0.0.1:`mixed_port`, a direct outbound and the control API on
// 127.0.0.1:`control_port` behind `secret`.
nlohmann::json mixed_runtime_config(int mixed_port, int control_port, const std::string& secret);

class EngineInstance {
public:
    // Starts `sing-box run -c <file>` in a private working folder, under
    // `prefix` when given (for example "ip netns exec <ns>").
    explicit EngineInstance(const nlohmann::json& config, std::vector<std::string> prefix = {});
    explicit EngineInstance(const std::string& config_text, std::vector<std::string> prefix = {});
    ~EngineInstance();
    pid_t pid() const { return child_->pid(); }
    bool running() { return child_->running(); }
    int stop() { return child_->stop(); }
    std::string output() const { return child_->output(); }
    const std::filesystem::path& dir() const { return dir_.path(); }

private:
    TempDir dir_{"ravu2-engine"};
    std::unique_ptr<Child> child_;
};

}  // namespace ravu2::test
