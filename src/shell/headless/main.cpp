// ravu2-headless: the core without a display, for tests and scripting.
//   ravu2-headless invoke '<json>'   one request, prints the envelope, exits
//   ravu2-headless session           JSON lines on stdin, replies and events on stdout

#include <cstdio>
#include <future>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include <spdlog/spdlog.h>

#include "application/application.hpp"
#include "core/json_strict.hpp"
#include "application/startup.hpp"
#include "singbox/render.hpp"
#include "shell/headless/headless_shell.hpp"

namespace {

using ravu2::json;

int usage() {
    std::fprintf(stderr,
                 "usage: ravu2-headless invoke '<json>'\n"
                 "       ravu2-headless session\n"
                 "       ravu2-headless render [--port N]\n");
    return 2;
}

// Ends the process once the exit path has run; the stdin reader may still be blocked.
[[noreturn]] void finish(ravu2::headless::HeadlessShell& shell) {
    int code = shell.wait_for_exit();
    spdlog::default_logger()->flush();
    std::fflush(stdout);
    std::fflush(stderr);
    std::_Exit(code);
}

std::string invoke_sync(ravu2::Application& application, const std::string& args) {
    std::promise<std::string> done;
    auto fut = done.get_future();
    application.ipc_invoke(args, "main", [&done](bool accepted, std::string text) {
        if (accepted) done.set_value(std::move(text));
        // The refusal may quote the argument's bytes, which need not be UTF-8.
        else done.set_value(json{{"rejected", text}}.dump(-1, ' ', false, json::error_handler_t::replace));
    });
    return fut.get();
}

int run_invoke(const std::string& args) {
    ravu2::headless::HeadlessShell shell;
    ravu2::NoTray tray;  // the headless host shows no tray icon
    ravu2::Application application(shell, tray, {.smoke_mode = ravu2::smoke_mode_from_env(), .log_to_stderr = true});
    application.setup();
    shell.print_line(invoke_sync(application, args));
    application.request_exit();
    finish(shell);
}

int run_session() {
    ravu2::headless::HeadlessShell shell;
    ravu2::NoTray tray;  // the headless host shows no tray icon
    ravu2::Application application(shell, tray, {.smoke_mode = ravu2::smoke_mode_from_env(), .log_to_stderr = true});
    application.setup();
    std::thread reader([&] {
        std::string line;
        while (std::getline(std::cin, line)) {
            if (line.find_first_not_of(" \t\r") == std::string::npos) continue;
            auto parsed = ravu2::parse_json_bounded(line);
            if (!parsed && parsed.error().find("nesting") != std::string::npos) {
                // Only a request carries values of its own: the request reader refuses it.
                shell.print_line("{\"reply\":" + invoke_sync(application, line) + "}");
                continue;
            }
            json msg = parsed ? std::move(*parsed) : json();
            if (!msg.is_object()) {
                shell.print_line(json{{"sessionError", "line is not a JSON object"}}.dump());
                continue;
            }
            if (auto w = msg.find("waitMs"); w != msg.end() && w->is_number()) {
                std::this_thread::sleep_for(std::chrono::milliseconds(w->get<long long>()));
                continue;
            }
            // {"parallel": [{"request":...}, ...]}: all sent at once, one reply line
            // each ({"reply":..., "index": i}) in the order they finish.
            if (auto p = msg.find("parallel"); p != msg.end() && p->is_array()) {
                std::vector<std::future<void>> pending;
                for (std::size_t i = 0; i < p->size(); ++i) {
                    auto item = (*p)[i];
                    pending.push_back(std::async(std::launch::async, [&application, &shell, item, i] {
                        auto reply = invoke_sync(application, item.dump());
                        shell.print_line("{\"index\":" + std::to_string(i) + ",\"reply\":" + reply + "}");
                    }));
                }
                for (auto& f : pending) f.wait();
                continue;
            }
            if (msg.contains("request")) {
                // The line as written, so the request reader sees it exactly (repeated keys included).
                auto reply = invoke_sync(application, line);
                shell.print_line("{\"reply\":" + reply + "}");
                continue;
            }
            shell.print_line(json{{"sessionError", "expected request, parallel or waitMs"}}.dump());
        }
        application.request_exit();
    });
    reader.detach();
    finish(shell);
}

// Prints the engine configuration a start would write now, byte for byte.
int run_render(std::optional<std::uint16_t> port) {
    ravu2::headless::HeadlessShell shell;
    ravu2::NoTray tray;  // the headless host shows no tray icon
    ravu2::Application application(shell, tray, {.smoke_mode = false, .log_to_stderr = true});
    auto& app = application.app();
    auto text = app.executor().block_on(ravu2::singbox::render_current_start_config(app, port));
    spdlog::default_logger()->flush();
    if (!text) {
        std::fprintf(stderr, "%s\n", ravu2::envelope_text(std::unexpected(text.error())).c_str());
        std::fflush(stderr);
        std::_Exit(1);
    }
    std::fwrite(text->data(), 1, text->size(), stdout);
    std::fflush(stdout);
    std::_Exit(0);
}

std::optional<std::uint16_t> parse_port_arg(const std::string& text) {
    if (text.empty() || text.size() > 5 || text.find_first_not_of("0123456789") != std::string::npos) return std::nullopt;
    int v = std::stoi(text);
    if (v < 1 || v > 65535) return std::nullopt;
    return static_cast<std::uint16_t>(v);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) return usage();
    std::string cmd = argv[1];
    if (cmd == "invoke" && argc == 3) return run_invoke(argv[2]);
    if (cmd == "session" && argc == 2) return run_session();
    if (cmd == "render" && argc == 2) return run_render(std::nullopt);
    if (cmd == "render" && argc == 4 && std::string(argv[2]) == "--port") {
        auto port = parse_port_arg(argv[3]);
        if (!port) return usage();
        return run_render(port);
    }
    return usage();
}
