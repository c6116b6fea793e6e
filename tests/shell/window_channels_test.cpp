// The window and inspector channels through the headless host, whose windows
// are labels only: what the core decides before the desktop does anything.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "connections/inspector_window.hpp"
#include "support/headless.hpp"

using namespace ravu2::test;
using nlohmann::json;

namespace {

// A null payload leaves the key out of the request altogether, so this helper cannot send an
// explicit null.
json request(const std::string& channel, const json& payload = nullptr) {
    json r = {{"request", {{"channel", channel}}}};
    if (!payload.is_null()) r["request"]["payload"] = payload;
    return r;
}

// Reads the bytes unchanged. A file that cannot be opened gives an empty string, just as an empty
// file does.
std::string read_text(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

}  // namespace

// The tag is matched exactly: "en-us" in lower case and an empty setting both get the Chinese
// title.
TEST(InspectorWindow, TitleFollowsTheLanguageSetting) {
    using ravu2::connections::inspector_title;
    EXPECT_EQ(inspector_title("en-US"), "RAVU2 Control Center");
    EXPECT_EQ(inspector_title("ru-RU"), "RAVU2 Центр управления");
    EXPECT_EQ(inspector_title("zh-CN"), "RAVU2 控制中心");
    EXPECT_EQ(inspector_title(""), "RAVU2 控制中心");
    EXPECT_EQ(inspector_title("en-us"), "RAVU2 控制中心");
}

TEST(InspectorWindow, TabValidationStorageAndNavigation) {
    TempDir home;
    // All requests share one session, because the chosen tab is remembered between them. Reply i
    // belongs to request i, so adding a request means renumbering the checks below.
    auto s = headless_session(home.path(), {
        request("app:getInspectorTargetTab"),
        request("app:openInspectorWindow", json{{"tab", ""}}),
        request("app:openInspectorWindow", json{{"tab", "Chain"}}),
        request("app:getInspectorTargetTab"),
        request("app:openInspectorWindow", json{{"tab", 5}}),
        request("app:openInspectorWindow", json{{"tab", " chain "}}),
        request("app:getInspectorTargetTab"),
        request("app:openConnectionsWindow", json{{"tab", "chain"}}),
        request("app:getInspectorTargetTab"),
    });
    ASSERT_EQ(s.run.exit_code, 0) << s.run.err;
    auto r = s.replies();
    ASSERT_EQ(r.size(), 9u);
    EXPECT_EQ(r[0]["data"], (json{{"tab", "connections"}}));
    const std::string message = "tab must be one of connections, process, chain, diagnostics, or media_unlock";
    // Matching is by case, so "Chain" is refused just like the empty string, and the refusals
    // leave the remembered tab at "connections".
    for (int i : {1, 2}) {
        EXPECT_EQ(r[i]["error"]["code"], "VALIDATION_ERROR");
        EXPECT_EQ(r[i]["error"]["message"], message);
    }
    EXPECT_EQ(r[3]["data"], (json{{"tab", "connections"}}));
    // A number means no tab: the window opens on "connections"; the next opens
    // find it and navigate it instead.
    EXPECT_EQ(r[4]["data"], (json{{"opened", true}}));
    EXPECT_EQ(r[5]["data"], (json{{"opened", true}}));
    // The spaces around " chain " were trimmed before the tab was checked and stored.
    EXPECT_EQ(r[6]["data"], (json{{"tab", "chain"}}));
    // The connections channel ignores the tab it is given: request 7 asked for "chain", yet
    // "connections" is stored.
    EXPECT_EQ(r[8]["data"], (json{{"tab", "connections"}}));
    auto navigations = s.events("inspector:navigate");
    // Three opens lead to two navigations: request 4 creates the window, while requests 5 and 7
    // find it already there. The two refused opens send nothing.
    ASSERT_EQ(navigations.size(), 2u);
    EXPECT_EQ(navigations[0], (json{{"tab", "chain"}}));
    EXPECT_EQ(navigations[1], (json{{"tab", "connections"}}));
}

TEST(WindowChannels, PayloadReadingAndFixedAnswers) {
    TempDir home;
    struct Case {
        json payload;
        std::string channel;
        // Compared only when code is empty, so a row expects either this data or an error, never
        // both.
        json data;  // null: an error with `code`
        std::string code;
    };
    // The rows run in order in one session. That matters for the start-up refresh, which answers
    // true once and false from then on. A value of the wrong type counts as absent, so title 5
    // gives the default "RAVU2" and the text "true" gives false, while an empty title is kept as
    // it is.
    const std::vector<Case> cases = {
        {json::object(), "window:setTitle", {{"title", "RAVU2"}}, ""},
        {json{{"title", 5}}, "window:setTitle", {{"title", "RAVU2"}}, ""},
        {json{{"title", ""}}, "window:setTitle", {{"title", ""}}, ""},
        {json{{"alwaysOnTop", "true"}}, "window:setAlwaysOnTop", {{"alwaysOnTop", false}}, ""},
        {nullptr, "window:setAlwaysOnTop", {{"alwaysOnTop", false}}, ""},
        {json{{"alwaysOnTop", true}}, "window:setAlwaysOnTop", {{"alwaysOnTop", true}}, ""},
        {nullptr, "app:consumeStartupAutoRefresh", {{"shouldRefresh", true}}, ""},
        {nullptr, "app:consumeStartupAutoRefresh", {{"shouldRefresh", false}}, ""},
        {nullptr, "uwp:setLoopback", nullptr, "VALIDATION_ERROR"},
        {json{{"sids", json::array()}}, "uwp:setLoopback", nullptr, "PLATFORM_NOT_SUPPORTED"},
        {nullptr, "uwp:enableAll", nullptr, "PLATFORM_NOT_SUPPORTED"},
        {nullptr, "uwp:getApps", {{"apps", json::array()}}, ""},
        {nullptr, "process:listRunningApps", {{"apps", json::array()}}, ""},
        {json{{"lang", "en"}}, "app:installDotnet", nullptr, "DOTNET_INSTALL_UNSUPPORTED"},
        {nullptr, "app:performOneKeyRepair", nullptr, "REPAIR_UNSUPPORTED"},
        {json::array(), "app:editCustomRuleFile", nullptr, "VALIDATION_ERROR"},
        {json{{"type", 1}}, "app:editCustomRuleFile", nullptr, "VALIDATION_ERROR"},
        {json{{"type", "Proxy"}}, "settings:openCustomRulesFile", nullptr, "VALIDATION_ERROR"},
        {json{{"type", " proxy"}}, "app:editCustomRuleFile", nullptr, "VALIDATION_ERROR"},
    };
    std::vector<json> input;
    for (const auto& c : cases) input.push_back(request(c.channel, c.payload));
    // The headless host's window "main" exists once something created it.
    auto s = headless_session(home.path(), input);
    ASSERT_EQ(s.run.exit_code, 0) << s.run.err;
    auto r = s.replies();
    ASSERT_EQ(r.size(), cases.size());
    for (std::size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(cases[i].channel + " " + cases[i].payload.dump());
        if (cases[i].code.empty()) {
            EXPECT_EQ(r[i]["data"], cases[i].data) << r[i];
        } else {
            EXPECT_EQ(r[i]["error"]["code"], cases[i].code) << r[i];
        }
    }
    // The numbers here are row positions in cases, so a row inserted above shifts them. Row 8 has
    // no payload and fails validation, while row 9 has a valid one and gets as far as the platform
    // refusal: the payload is read first.
    EXPECT_EQ(r[8]["error"]["message"].get<std::string>().rfind("invalid request payload: ", 0), 0u);
    EXPECT_EQ(r[10]["error"]["message"], "UWP loopback tool is only supported on Windows");
    EXPECT_EQ(r[15]["error"]["message"], "payload must be an object");
    EXPECT_EQ(r[16]["error"]["message"], "type must be a string");
    // Row 17 sends "Proxy": rule types are matched by case, and row 18 shows that a leading space
    // is not trimmed as it is for inspector tabs.
    EXPECT_EQ(r[17]["error"]["message"], "invalid custom rule type");
}

// The desktop's default-application opener cannot run here (no desktop
// session); a stand-in `xdg-open` on PATH records what it was asked to open.
TEST(WindowChannels, CustomRuleFileIsCreatedFromItsTemplateOnceAndOpened) {
    TempDir home;
    const auto bin = home / "bin";
    std::filesystem::create_directories(bin);
    const auto opened = home / "opened.txt";
    {
        // The inner block closes the stream, so the script is completely written before anything
        // runs it.
        std::ofstream script(bin / "xdg-open");
        // Appending gives one line for each open, so the later comparison also proves that the
        // file was opened exactly once. The path stands in single quotes, so it must not contain
        // one itself.
        script << "#!/bin/sh\nprintf '%s\\n' \"$1\" >> '" << opened.string() << "'\n";
    }
    // A file made by a stream has no execute permission, and a PATH search for a program would
    // pass over it.
    std::filesystem::permissions(bin / "xdg-open", std::filesystem::perms::owner_all);
    const std::string path_env = bin.string() + ":" + std::string(std::getenv("PATH") ? std::getenv("PATH") : "");
    auto s = headless_session(home.path(), {request("app:editCustomRuleFile", json{{"type", "proxy"}})},
                              {{"PATH", path_env}});
    ASSERT_EQ(s.run.exit_code, 0) << s.run.err;
    ASSERT_EQ(s.replies().at(0)["data"], (json{{"ok", true}})) << s.replies().at(0);
    const auto file = home / ".local/share/com.ravu2.desktop/sing-box/rules/proxy.txt";
    EXPECT_EQ(read_text(file),
              "# 自定义代理规则 (Custom Proxy Rules)\n"
              "# 每行输入一个规则，支持以下格式：\n"
              "# 1. 域名后缀匹配 (默认): google.com (将匹配 google.com 及其所有子域名)\n"
              "# 2. 域名全匹配: domain:google.com (仅匹配 google.com 本身)\n"
              "# 3. 域名关键字匹配: keyword:proxy\n"
              "# 4. IP 路由匹配: cidr:8.8.8.8/32\n"
              "# \n"
              "# 示例如下 (另起一行，去掉前面的 # 号)：\n"
              "# example.com\n");
    // The opener is given the plain file path, not a file URI.
    EXPECT_EQ(read_text(opened), file.string() + "\n");

    // An existing file, even emptied by the user, is opened as it is.
    { std::ofstream(file, std::ios::trunc); }
    auto again = headless_session(home.path(), {request("app:editCustomRuleFile", json{{"type", "proxy"}})},
                                  {{"PATH", path_env}});
    // The reply is the same as for a newly created file, so the caller cannot tell from it whether
    // the template was written.
    ASSERT_EQ(again.replies().at(0)["data"], (json{{"ok", true}}));
    EXPECT_EQ(read_text(file), "");

    // Without any opener the answer names the file.
    auto none = headless_session(home.path(), {request("app:editCustomRuleFile", json{{"type", "block"}})},
                                 {{"PATH", (home / "empty").string()}});
    // PATH named a folder that was never created, so no opener could be found. The "block" type
    // also shows that the file name follows the type: block.txt here, proxy.txt above.
    auto error = none.replies().at(0)["error"];
    EXPECT_EQ(error["code"], "DEFAULT_EDITOR_SPAWN_FAILED");
    EXPECT_EQ(error["details"]["path"], (home / ".local/share/com.ravu2.desktop/sing-box/rules/block.txt").string());
    // The opener's own words go to the log.
    EXPECT_NE(none.run.err.find("[rules] Could not open " + error["details"]["path"].get<std::string>() +
                                " with the desktop's editor: " + error["details"]["reason"].get<std::string>()),
              std::string::npos)
        << none.run.err;
}
