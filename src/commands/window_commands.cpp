// The window arms, the main page's start-up hand-shake, the custom rule files,
// the inspector window arms and the fixed Linux answers of the channels that
// only another operating system can serve.

#include <filesystem>
#include <fstream>
#include <utility>

#include <spdlog/spdlog.h>

#include "core/atomic_file.hpp"
#include "auth/openers.hpp"
#include "core/build_config.hpp"
#include "commands/payloads.hpp"
#include "commands/router.hpp"
#include "connections/inspector_window.hpp"
#include "window/window.hpp"

namespace ravu2::commands {
namespace {

// Gives the shell's failures one common code for the page. Only the message is carried over; the
// original code and details are dropped.
AppError control_failed(const AppError& e) { return app_error("WINDOW_CONTROL_FAILED", e.message); }

// The label is that of the calling window, so a page acts on its own window and cannot name
// another one in the payload.
Task<Result<json>> window_step(App& app, const std::string& window, WindowOp op) {
    if (auto done = app.shell().window_op(window, op); !done) co_return std::unexpected(control_failed(done.error()));
    co_return ok_reply();
}

// Reads the current state and asks for the opposite: a maximized window gets Unmaximize, any other
// gets Maximize. An empty state means that no window has this label.
Task<Result<json>> toggle_maximize(App& app, const std::string& window) {
    auto maximized = app.shell().window_maximized(window);
    if (!maximized) co_return std::unexpected(app_error("WINDOW_CONTROL_FAILED", "window not found: " + window));
    if (auto done = app.shell().window_op(window, *maximized ? WindowOp::Unmaximize : WindowOp::Maximize); !done)
        co_return std::unexpected(control_failed(done.error()));
    // Sent only after the operation was accepted, so a failed toggle announces nothing. The
    // parameter has the same name as the namespace, but lookup before the double colon skips
    // variables, so this still reaches the namespace.
    window::emit_window_maximize_change(app, window);
    co_return ok_reply();
}

// The type is matched against the payload and file is the name on disk. The other fields only fill
// the explanatory text of a new file.
struct RuleTemplate {
    std::string_view type, file, title, domain, keyword, cidr;
};

// The file names are the same three that reset_default_rulesets keeps as user files. A name
// changed or added here has to be changed there as well, or a reset could overwrite the user's
// edits.
constexpr RuleTemplate kRuleTemplates[] = {
    {"direct", "direct.txt", "自定义直连规则 (Custom Direct Rules)", "baidu.com", "local", "192.168.1.0/24"},
    {"proxy", "proxy.txt", "自定义代理规则 (Custom Proxy Rules)", "google.com", "proxy", "8.8.8.8/32"},
    {"block", "block.txt", "自定义拦截规则 (Custom Block/Ad-Block Rules)", "doubleclick.net", "ads", "192.0.2.1/32"},
};

std::string rule_template_text(const RuleTemplate& t) {
    const std::string d(t.domain);
    return "# " + std::string(t.title) + "\n"
           "# 每行输入一个规则，支持以下格式：\n"
           "# 1. 域名后缀匹配 (默认): " + d + " (将匹配 " + d + " 及其所有子域名)\n"
           "# 2. 域名全匹配: domain:" + d + " (仅匹配 " + d + " 本身)\n"
           "# 3. 域名关键字匹配: keyword:" + std::string(t.keyword) + "\n"
           "# 4. IP 路由匹配: cidr:" + std::string(t.cidr) + "\n"
           "# \n"
           "# 示例如下 (另起一行，去掉前面的 # 号)：\n"
           "# example.com\n";
}

// Checks the payload, makes sure the folder and file exist, then opens the file in the desktop's
// editor. A failure to open leaves the new template in place, and the next call finds and reuses
// it.
Task<Result<json>> edit_custom_rule_file(App& app, const json& payload) {
    if (!payload.is_object()) co_return std::unexpected(app_error("VALIDATION_ERROR", "payload must be an object"));
    auto type = payload.find("type");
    if (type == payload.end() || !type->is_string())
        co_return std::unexpected(app_error("VALIDATION_ERROR", "type must be a string"));
    // The payload only selects a table row, and the file name comes from that row, so text from
    // the page never becomes part of the path. The match is exact: "Direct" is refused.
    const RuleTemplate* tpl = nullptr;
    for (const auto& t : kRuleTemplates)
        if (t.type == type->get<std::string>()) tpl = &t;
    if (tpl == nullptr) co_return std::unexpected(app_error("VALIDATION_ERROR", "invalid custom rule type"));

    auto data = app.dir(AppDir::Data);
    if (!data)
        co_return std::unexpected(app_error("APP_STORE_READ_FAILED", "Failed to resolve app data directory",
                                            json{{"reason", "unknown path"}}));
    const std::filesystem::path rules = *data / "sing-box" / "rules";
    std::error_code ec = files::create_private_directories(rules);
    if (ec)
        co_return std::unexpected(app_error("APP_STORE_WRITE_FAILED", "Failed to create rules directory",
                                            json{{"reason", ec.message()}}));
    const std::filesystem::path file = rules / std::string(tpl->file);
    // The template is written only when the file is missing, so rules the user has entered survive
    // later calls.
    if (!std::filesystem::exists(file, ec)) {
        std::ofstream out(file, std::ios::binary | std::ios::trunc);
        out << rule_template_text(*tpl);
        // Closing before the test flushes the buffered text, so a write that fails only at that
        // point still sets the stream's error state. A file that could not be opened is caught by
        // the same test.
        out.close();
        if (!out)
            co_return std::unexpected(app_error("APP_STORE_WRITE_FAILED", "Failed to write template rule file",
                                                json{{"reason", "cannot write " + file.string()}}));
    }
    const std::string path = file.string();
    // The result is reversed compared with the other calls here: a value is the failure text and
    // an empty result means success. The path is a local of this coroutine, so the reference stays
    // valid while the opener runs.
    auto failed = co_await app.blocking([&path] { return auth::open_with_default_app(path); });
    if (failed) {
        // The opener's own words are for the log; the page names the file.
        spdlog::warn("[rules] Could not open {} with the desktop's editor: {}", path, *failed);
        co_return std::unexpected(app_error("DEFAULT_EDITOR_SPAWN_FAILED", "Failed to open file with default editor",
                                            json{{"path", path}, {"reason", *failed}}));
    }
    co_return ok_reply();
}

// Takes the code from the caller so that each unsupported channel keeps its own code under the
// same message.
AppError only_windows(std::string code) {
    return app_error(std::move(code), "This command is only supported on Windows");
}

AppError uwp_unsupported() {
    return app_error("PLATFORM_NOT_SUPPORTED", "UWP loopback tool is only supported on Windows");
}

// A missing or wrongly typed tab is not an error. Both {"tab": 5} and a null payload give no tab,
// and open_inspector_window receives that absence as it is.
std::optional<std::string> tab_of(const json& payload) {
    if (payload.is_object())
        if (auto it = payload.find("tab"); it != payload.end() && it->is_string()) return it->get<std::string>();
    return std::nullopt;
}

// Common end of the two channels that open the inspector, so they give the same reply and pass on
// the same errors.
Task<Result<json>> open_inspector(App& app, std::optional<std::string> tab) {
    if (auto opened = connections::open_inspector_window(app, std::move(tab)); !opened)
        co_return std::unexpected(opened.error());
    co_return json{{"opened", true}};
}

}  // namespace

// The arms that control a window use the label the router hands them. Those for Windows tools give
// fixed answers without touching the application.
void register_window_commands(Router& router) {
    router.add("window:minimize", [](App& app, const std::string& window, const json&) -> Task<Result<json>> {
        co_return co_await window_step(app, window, WindowOp::Minimize);
    });
    router.add("window:toggleMaximize", [](App& app, const std::string& window, const json&) -> Task<Result<json>> {
        co_return co_await toggle_maximize(app, window);
    });
    // Does not go through window_step: closing is left to the tray helper, and its error reaches
    // the page with its own code instead of WINDOW_CONTROL_FAILED.
    router.add("window:close", [](App& app, const std::string& window, const json&) -> Task<Result<json>> {
        if (auto closed = window::close_main_window_to_tray(app, window); !closed)
            co_return std::unexpected(closed.error());
        co_return ok_reply();
    });
    router.add("window:isMaximized", [](App& app, const std::string& window, const json&) -> Task<Result<json>> {
        // An empty optional means an unknown window, which is different from a window that is
        // present but not maximized; the latter answers false.
        auto maximized = app.shell().window_maximized(window);
        if (!maximized) co_return std::unexpected(app_error("WINDOW_CONTROL_FAILED", "window not found: " + window));
        co_return json{{"isMaximized", *maximized}};
    });
    router.add("window:setAlwaysOnTop", [](App& app, const std::string& window, const json& payload) -> Task<Result<json>> {
        // Anything but a real boolean counts as false. A payload of {"alwaysOnTop": "yes"}
        // therefore turns the setting off, and the reply shows the false that was applied.
        bool on = false;
        if (payload.is_object())
            if (auto it = payload.find("alwaysOnTop"); it != payload.end() && it->is_boolean()) on = it->get<bool>();
        if (auto done = app.shell().set_window_always_on_top(window, on); !done)
            co_return std::unexpected(control_failed(done.error()));
        co_return json{{"alwaysOnTop", on}};
    });
    router.add("window:setTitle", [](App& app, const std::string& window, const json& payload) -> Task<Result<json>> {
        // The product name is the fallback for a missing or non-string title. An empty string is
        // still a string, so it is passed on as the title.
        std::string title(kProductName);
        if (payload.is_object())
            if (auto it = payload.find("title"); it != payload.end() && it->is_string()) title = it->get<std::string>();
        if (auto done = app.shell().set_window_title(window, title); !done)
            co_return std::unexpected(control_failed(done.error()));
        co_return json{{"title", title}};
    });
    router.add("app:notifyBootstrapComplete", [](App& app, const std::string& window, const json&) -> Task<Result<json>> {
        // The state events are sent before the main window is revealed, so keep this order if the
        // page is to be told its state before it is shown.
        window::emit_bootstrap_state_events(app, window);
        window::reveal_main_window(app);
        co_return ok_reply();
    });
    router.add("app:consumeStartupAutoRefresh", [](App& app, const std::string&, const json&) -> Task<Result<json>> {
        // Reads the flag and sets it in one step inside the accessor. The first call gets the old
        // value false and answers shouldRefresh true; later calls get true and answer false. An
        // empty result means the state could not be accessed, not that the flag was unset.
        auto old = app.state().startup_auto_refresh_consumed.with([](bool& consumed) { return std::exchange(consumed, true); });
        if (!old)
            co_return std::unexpected(app_error("TOVAN_BRIDGE_STATE_LOCK_FAILED", "Failed to access Tovan bridge state",
                                                json{{"state", "startupAutoRefreshConsumed"}}));
        co_return json{{"shouldRefresh", !*old}};
    });
    router.add("app:editCustomRuleFile", [](App& app, const std::string&, const json& payload) -> Task<Result<json>> {
        co_return co_await edit_custom_rule_file(app, payload);
    });
    router.add("app:installDotnet", [](App&, const std::string&, const json&) -> Task<Result<json>> {
        co_return std::unexpected(only_windows("DOTNET_INSTALL_UNSUPPORTED"));
    });
    router.add("app:performOneKeyRepair", [](App&, const std::string&, const json&) -> Task<Result<json>> {
        co_return std::unexpected(only_windows("REPAIR_UNSUPPORTED"));
    });
    // Answers with an empty list instead of an error, so a page can show the list as it would any
    // other; the two changing channels below do report an error.
    router.add("uwp:getApps", [](App&, const std::string&, const json&) -> Task<Result<json>> {
        co_return json{{"apps", json::array()}};
    });
    router.add("uwp:setLoopback", [](App&, const std::string&, const json& payload) -> Task<Result<json>> {
        // The list is read first, so a malformed payload is a validation error.
        if (auto record = parse_payload<UwpSetPayload>(payload); !record) co_return std::unexpected(record.error());
        co_return std::unexpected(uwp_unsupported());
    });
    router.add("uwp:enableAll", [](App&, const std::string&, const json&) -> Task<Result<json>> {
        co_return std::unexpected(uwp_unsupported());
    });
    // The tab is fixed to "connections" and the payload is ignored, while the next channel lets
    // the page choose.
    router.add("app:openConnectionsWindow", [](App& app, const std::string&, const json&) -> Task<Result<json>> {
        co_return co_await open_inspector(app, std::string("connections"));
    });
    router.add("app:openInspectorWindow", [](App& app, const std::string&, const json& payload) -> Task<Result<json>> {
        co_return co_await open_inspector(app, tab_of(payload));
    });
    // Reads the tab back from the inspector's own state, and a failure to read it is returned
    // unchanged.
    router.add("app:getInspectorTargetTab", [](App& app, const std::string&, const json&) -> Task<Result<json>> {
        auto tab = connections::inspector_target_tab(app);
        if (!tab) co_return std::unexpected(tab.error());
        co_return json{{"tab", *tab}};
    });
}

}  // namespace ravu2::commands
