/*
 * Stands in for the tray and the exit requester, recording what the core asks of them. Each call
 * is noted under the object's mutex, and a test reads the notes back as copies, so calls may
 * arrive from other threads. Refreshes and node updates can also run a callback the test has
 * installed, whose status becomes the answer.
 */
#include "support/fake_host.hpp"

namespace ravu2::test {

Status RecordingTray::initialize(App&) {
    std::lock_guard lock(mutex_);
    ++initializations_;
    return {};
}

Status RecordingTray::refresh(App& app) {
    std::function<Status(App&)> f;
    {
        std::lock_guard lock(mutex_);
        ++refreshes_;
        // Copied under the lock but called after it is released, so the callback may itself use
        // this tray, for example refreshes(), without deadlocking. The count already includes the
        // current call.
        f = refresh_;
    }
    return f ? f(app) : Status{};
}

Status RecordingTray::update_cached_login_nodes(App& app, const json* login) {
    std::function<Status(App&, const json*)> f;
    {
        std::lock_guard lock(mutex_);
        // Stores a copy of the login, as the pointer belongs to the caller. A null pointer is kept
        // as an empty optional, distinct from a JSON null value.
        node_updates_.push_back(login ? std::optional<json>(*login) : std::nullopt);
        f = update_nodes_;
    }
    return f ? f(app, login) : Status{};
}

void RecordingTray::handle_menu_event(App&, std::string_view id) {
    std::lock_guard lock(mutex_);
    menu_events_.emplace_back(id);
}

void RecordingTray::remove(App&) {
    std::lock_guard lock(mutex_);
    ++removals_;
}

void RecordingTray::on_refresh(std::function<Status(App&)> f) {
    std::lock_guard lock(mutex_);
    // Passing an empty function brings back the default answer of success.
    refresh_ = std::move(f);
}

void RecordingTray::on_update_nodes(std::function<Status(App&, const json*)> f) {
    std::lock_guard lock(mutex_);
    update_nodes_ = std::move(f);
}

int RecordingTray::initializations() {
    std::lock_guard lock(mutex_);
    return initializations_;
}

int RecordingTray::refreshes() {
    std::lock_guard lock(mutex_);
    return refreshes_;
}

int RecordingTray::removals() {
    std::lock_guard lock(mutex_);
    return removals_;
}

std::vector<std::optional<json>> RecordingTray::node_updates() {
    std::lock_guard lock(mutex_);
    return node_updates_;
}

std::vector<std::string> RecordingTray::menu_events() {
    std::lock_guard lock(mutex_);
    return menu_events_;
}

void RecordingExitRequester::request_exit(int code) {
    std::lock_guard lock(mutex_);
    // Only noted, so the test process keeps running and can check the codes, repeated requests
    // included, in order.
    codes_.push_back(code);
}

std::vector<int> RecordingExitRequester::codes() {
    std::lock_guard lock(mutex_);
    return codes_;
}

}  // namespace ravu2::test
