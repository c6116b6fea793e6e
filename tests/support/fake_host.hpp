#pragma once
// Fakes of the upward interfaces `App` holds besides the desktop host: a tray
// that records what the core asked of it, and an exit requester that records
// exit requests instead of ending anything.

#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "app/exit_requester.hpp"
#include "app/tray.hpp"

namespace ravu2::test {

class RecordingTray final : public Tray {
public:
    Status initialize(App& app) override;
    Status refresh(App& app) override;
    Status update_cached_login_nodes(App& app, const json* login) override;
    void handle_menu_event(App& app, std::string_view id) override;
    void remove(App& app) override;

    // Replaces what refresh answers (default: success).
    void on_refresh(std::function<Status(App&)> f);
    // Replaces what update_cached_login_nodes answers (default: success).
    void on_update_nodes(std::function<Status(App&, const json*)> f);

    int initializations();
    int refreshes();
    int removals();
    // Every login value given to update_cached_login_nodes (none for "no login").
    std::vector<std::optional<json>> node_updates();
    std::vector<std::string> menu_events();

private:
    std::mutex mutex_;
    std::function<Status(App&)> refresh_;
    std::function<Status(App&, const json*)> update_nodes_;
    int initializations_ = 0;
    int refreshes_ = 0;
    int removals_ = 0;
    std::vector<std::optional<json>> node_updates_;
    std::vector<std::string> menu_events_;
};

class RecordingExitRequester final : public ExitRequester {
public:
    void request_exit(int code) override;
    std::vector<int> codes();

private:
    std::mutex mutex_;
    std::vector<int> codes_;
};

}  // namespace ravu2::test
