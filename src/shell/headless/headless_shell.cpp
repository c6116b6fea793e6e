/*
 * Stands in for a desktop shell with a set of window labels and line-based output. Both kinds of
 * event become one JSON line through print_line, which locks the same mutex as the window methods,
 * so none of them may print while holding it. Exit has its own mutex and condition variable, so
 * waiting for the code never blocks output.
 */
#include "shell/headless/headless_shell.hpp"

#include <cstdio>
#include <iostream>

namespace ravu2::headless {

void HeadlessShell::print_line(const std::string& text) {
    // Every line is JSON, where U+2028 and U+2029 can only stand inside strings:
    // written as escapes, line-based readers never split a line on them.
    std::string line;
    line.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        // U+2028 is the bytes E2 80 A8 and U+2029 is E2 80 A9; a sequence cut off at the end is
        // copied unchanged.
        if (text[i] == '\xE2' && i + 2 < text.size() && text[i + 1] == '\x80' && (text[i + 2] == '\xA8' || text[i + 2] == '\xA9')) {
            line += text[i + 2] == '\xA8' ? "\\u2028" : "\\u2029";
            i += 2;
            continue;
        }
        line += text[i];
    }
    std::lock_guard lock(out_mutex_);
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
}

// Invalid UTF-8 in the payload is replaced, where a plain dump would throw.
void HeadlessShell::emit_all(std::string_view event, const json& payload) {
    print_line("{\"event\":" + json(std::string(event)).dump() + ",\"payload\":" +
               payload.dump(-1, ' ', false, json::error_handler_t::replace) + "}");
}

void HeadlessShell::emit_to(std::string_view window_label, std::string_view event, const json& payload) {
    print_line("{\"event\":" + json(std::string(event)).dump() + ",\"payload\":" +
               payload.dump(-1, ' ', false, json::error_handler_t::replace) +
               ",\"window\":" + json(std::string(window_label)).dump() + "}");
}

bool HeadlessShell::has_window(std::string_view label) {
    std::lock_guard lock(out_mutex_);
    return windows_.contains(label);
}

Status HeadlessShell::window_op(std::string_view label, WindowOp op) {
    std::lock_guard lock(out_mutex_);
    if (!windows_.contains(label)) return fail("MAIN_WINDOW_NOT_FOUND", "Window not found", json{{"label", std::string(label)}});
    // Other operations succeed without effect on a known window.
    if (op == WindowOp::Destroy || op == WindowOp::Close) windows_.erase(windows_.find(label));
    return {};
}

Status HeadlessShell::create_window(std::string_view label) {
    std::lock_guard lock(out_mutex_);
    // Creating an existing label again changes nothing and still succeeds.
    windows_.emplace(label);
    return {};
}

std::optional<bool> HeadlessShell::window_maximized(std::string_view label) {
    std::lock_guard lock(out_mutex_);
    if (!windows_.contains(label)) return std::nullopt;
    return false;
}

Status HeadlessShell::set_clipboard(const std::string&) {
    return fail("CLIPBOARD_UNAVAILABLE", "No clipboard in the headless host");
}

void HeadlessShell::exit_process(int code) {
    {
        std::lock_guard lock(exit_mutex_);
        // The first code wins: calls with 0 and then 3 leave 0.
        if (!exit_code_) exit_code_ = code;
    }
    exit_cv_.notify_all();
}

int HeadlessShell::wait_for_exit() {
    std::unique_lock lock(exit_mutex_);
    // The predicate also covers an exit requested before the wait began.
    exit_cv_.wait(lock, [&] { return exit_code_.has_value(); });
    return *exit_code_;
}

}  // namespace ravu2::headless
