/*
 * Stores emitted events in memory and wires the core together for RecordingApp. Emitting and
 * reading share one mutex, so events can arrive from runtime threads while a test reads copies of
 * them.
 */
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

// Only names the paths below the home, without creating them; kinds without a case share "other".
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

// The App takes references to the shell, tray, exits, runtime and state, so these are built before
// it.
RecordingApp::RecordingApp()
    : shell_(std::make_unique<EngineRecordingShell>(home_.path())),
      runtime_(std::make_unique<AsyncExecutor>()),
      state_(std::make_unique<BridgeState>()),
      app_(std::make_unique<App>(*shell_, tray_, exits_, *runtime_, *state_)) {}

RecordingApp::~RecordingApp() {
    // Background loops end through their generation counters; then the runtime stops.
    state_->connections_monitor_running.store(false);
    state_->connections_monitor_generation.fetch_add(1);
    state_->runtime_generation.fetch_add(1);
    // Stopping here, before the members are destroyed, keeps the app, state and shell alive while
    // the runtime winds down.
    runtime_->shutdown();
}

}  // namespace ravu2::test
