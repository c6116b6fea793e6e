/*
 * Turns one shell line into up to three runs through the caller's CommandRunner and ends at the
 * first that succeeds. attempt_as_root reduces a run to ok, cancelled or a detail text, and
 * run_as_root collects the details in a RootRunFailure. The password passes by reference from
 * ask_password to run_with_password, which wipes it.
 */
#include "platform/linux/tun_escalation.hpp"

#include <functional>

#include <openssl/crypto.h>
#include <spdlog/spdlog.h>

#include "core/environment.hpp"
#include "core/text.hpp"

namespace ravu2::platform::linux {

namespace {

// One way of asking that needs no password from us.
struct RootAttempt {
    // At most one of `ok` and `cancelled` is set; with neither, run_as_root goes on to the next
    // way.
    bool ok = false;
    bool cancelled = false;
    std::optional<CommandOutput> output;  // when it could be started
    std::string detail;                   // the launch error, or "status=…, stderr=…"
};

RootAttempt attempt_as_root(const CommandRunner& run, const CommandSpec& spec, std::string_view name,
                            const std::function<bool(const CommandOutput&)>& turned_down) {
    RootAttempt a;
    auto r = run(spec);
    if (!r) {
        a.detail = r.error();
        spdlog::warn("Failed to launch {}: {}", name, a.detail);
        return a;
    }
    // Stored before the result is judged, because run_as_root reads it without a check when the
    // attempt was cancelled.
    a.output = *r;
    if (r->success()) {
        a.ok = true;
        return a;
    }
    a.detail = command_status_text(*r);
    // `turned_down` may be empty, as for sudo -n, where no prompt can be refused.
    if (turned_down && turned_down(*r)) {
        a.cancelled = true;
        return a;
    }
    spdlog::warn("{} failed during one-time setup: {}", name, a.detail);
    return a;
}

// Exit code 126 is enough alone; any other code needs one of the phrases, so 127 with "Not
// authorized" also counts as a refusal.
bool pkexec_turned_down(const CommandOutput& out) {
    auto text = lower_ascii(command_output_text(out));
    return (out.exit_code && *out.exit_code == 126) || text.find("cancel") != std::string::npos ||
           text.find("dismiss") != std::string::npos || text.find("not authorized") != std::string::npos;
}

// The password from a desktop dialog, into `password`; false without a display,
// a dialog program or an answer, or when the answer is empty.
bool ask_password(const CommandRunner& run, std::string& password) {
    if (!env_utf8("DISPLAY") && !env_utf8("WAYLAND_DISPLAY")) return false;
    std::optional<CommandResult> dialog;
    // kdialog is used only when zenity is not installed, so a cancelled zenity dialog does not
    // bring up a second one.
    if (find_executable_path("zenity")) {
        dialog = run({"zenity",
                      {"--password", "--title=授权 / Authenticate (首次配置，之后不再提示)",
                       "--prompt=首次启动 TUN 代理需要一次授权以安装系统权限规则（之后永久免密）：\nOne-time sudo password to install TUN "
                       "permission rules (never asked again):"},
                      std::nullopt});
    } else if (find_executable_path("kdialog")) {
        dialog = run({"kdialog", {"--password", "首次配置 TUN 代理系统权限（之后永久免密）/ One-time password to configure TUN permissions:"},
                      std::nullopt});
    } else {
        return false;
    }
    if (!*dialog || !(*dialog)->success()) return false;
    password = trim_ws(lossy_utf8((*dialog)->out));
    // Wiped after the copy is taken. OPENSSL_cleanse is used because the compiler may drop a plain
    // memset on memory that is not read again.
    OPENSSL_cleanse((*dialog)->out.data(), (*dialog)->out.size());
    return !password.empty();
}

// sudo -S with the password on its standard input, which is wiped once it is
// handed over; `sudo_detail` gets this run's part.
bool run_with_password(const CommandRunner& run, const std::string& line, std::string& password, std::string& sudo_detail) {
    // The newline ends the line that sudo -S reads. The command now holds its own copy, so the
    // caller's string can be wiped before the run.
    CommandSpec sudo_s{"/usr/bin/sudo", {"-S", "/bin/sh", "-c", line}, password + "\n"};
    OPENSSL_cleanse(password.data(), password.size());
    auto ss = run(sudo_s);
    // Comes before the result is examined, so the copy is wiped on the failure path too.
    OPENSSL_cleanse(sudo_s.input->data(), sudo_s.input->size());
    if (!ss) {
        sudo_detail = sudo_detail + "; sudo -S err: " + ss.error();
        spdlog::warn("Failed to run sudo -S: {}", ss.error());
        return false;
    }
    const std::string status = command_status_text(*ss);
    // Appended to the sudo -n detail, so the caller sees both answers in one text.
    sudo_detail = sudo_detail + "; sudo -S: " + status;
    if (ss->success()) return true;
    spdlog::warn("sudo -S failed during one-time setup: {}", status);
    return false;
}

}  // namespace

std::expected<void, RootRunFailure> run_as_root(const std::string& line, const CommandRunner& run) {
    RootRunFailure failure;
    const auto pk = attempt_as_root(run, {"pkexec", {"/bin/sh", "-c", line}, std::nullopt}, "pkexec", pkexec_turned_down);
    if (pk.ok) return {};
    if (pk.cancelled) {
        // The exit code is optional and becomes null in the details when there is none.
        failure.cancelled = app_error(
            "LINUX_AUTHORIZATION_CANCELLED", "Linux administrator authorization was cancelled. The TUN permission setup was not completed.",
            json{{"status", pk.output->exit_code ? json(*pk.output->exit_code) : json(nullptr)}, {"reason", command_output_text(*pk.output)}});
        return std::unexpected(std::move(failure));
    }
    failure.pkexec_detail = pk.detail;

    const auto sn = attempt_as_root(run, {"/usr/bin/sudo", {"-n", "/bin/sh", "-c", line}, std::nullopt}, "sudo -n", nullptr);
    if (sn.ok) return {};
    failure.sudo_detail = sn.detail;

    std::string password;
    // Without a password sudo -S is not run, and the failure carries just the pkexec and sudo -n
    // details.
    if (ask_password(run, password) && run_with_password(run, line, password, failure.sudo_detail)) return {};
    return std::unexpected(std::move(failure));
}

}  // namespace ravu2::platform::linux
