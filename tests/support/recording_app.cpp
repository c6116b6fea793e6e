#include "support/recording_app.hpp"

#include <algorithm>

#include <spdlog/spdlog.h>

namespace ravu2::test {

void EngineRecordingShell::emit_all(std::string_view event, const json& payload) {
    std::lock_guard lock(mutex_);
    events_.push_back({"*", std::string(event), payload, std::chrono::steady_clock::now()});
}

void EngineRecordingShell::emit_to(std::string_view window_label, std::string_view event, const json& payload) {
    std::lock_guard lock(mutex_);
    events_.push_back({std::string(window_label), std::string(event), payload, std::chrono::steady_clock::now()});
}

std::optional<std::filesystem::path> EngineRecordingShell::app_dir(AppDir which) {
    switch (which) {
        case AppDir::Data: return home_ / "data";
        case AppDir::Cache: return home_ / "cache";
        case AppDir::Config: return home_ / "config";
        case AppDir::Log: return home_ / "log";
        default: return home_ / "other";
    }
}

std::vector<RecordedEvent> EngineRecordingShell::events(const std::string& name) {
    std::lock_guard lock(mutex_);
    std::vector<RecordedEvent> out;
    for (const auto& e : events_)
        if (e.event == name) out.push_back(e);
    return out;
}

void EngineRecordingShell::clear() {
    std::lock_guard lock(mutex_);
    events_.clear();
}

RecordingApp::RecordingApp()
    : shell_(std::make_unique<EngineRecordingShell>(home_.path())),
      runtime_(std::make_unique<AsyncRuntime>()),
      state_(std::make_unique<BridgeState>()),
      app_(std::make_unique<App>(*shell_, *runtime_, *state_)) {}

RecordingApp::~RecordingApp() {
    // Background loops end through their generation counters; then the runtime stops.
    state_->connections_monitor_running.store(false);
    state_->connections_monitor_generation.fetch_add(1);
    state_->runtime_generation.fetch_add(1);
    runtime_->shutdown();
}

class EngineLogCapture::Sink final : public spdlog::sinks::base_sink<std::mutex> {
public:
    std::vector<std::string> lines() {
        std::lock_guard lock(mutex_);
        return lines_;
    }

protected:
    void sink_it_(const spdlog::details::log_msg& msg) override {
        lines_.emplace_back(msg.payload.data(), msg.payload.size());
    }
    void flush_() override {}

private:
    std::vector<std::string> lines_;
};

EngineLogCapture::EngineLogCapture() : sink_(std::make_shared<Sink>()) { spdlog::default_logger()->sinks().push_back(sink_); }

EngineLogCapture::~EngineLogCapture() {
    auto& sinks = spdlog::default_logger()->sinks();
    sinks.erase(std::remove(sinks.begin(), sinks.end(), sink_), sinks.end());
}

std::vector<std::string> EngineLogCapture::lines() { return sink_->lines(); }

std::vector<std::string> EngineLogCapture::lines_containing(const std::string& needle) {
    std::vector<std::string> out;
    for (auto& l : lines())
        if (l.find(needle) != std::string::npos) out.push_back(std::move(l));
    return out;
}

}  // namespace ravu2::test
