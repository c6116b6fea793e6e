#pragma once
// Running the TUN set-up's root step as root. Three ways are tried in turn:
// pkexec (the desktop's authorisation prompt), sudo without a password (a rule
// or a recent authentication), and sudo with the password a desktop dialog
// (zenity or kdialog) asks for. A pkexec prompt the user turns down ends it.

#include <expected>
#include <optional>
#include <string>

#include "core/app_error.hpp"
#include "platform/linux/process_util.hpp"

namespace ravu2::platform::linux {

struct RootRunFailure {
    // "LINUX_AUTHORIZATION_CANCELLED" when the user turned the prompt down;
    // otherwise none, and the details say what each way answered.
    std::optional<AppError> cancelled;
    std::string pkexec_detail;
    std::string sudo_detail;
};

// Runs `line` with "/bin/sh -c" as root. The password is never kept, logged or
// put into a detail.
std::expected<void, RootRunFailure> run_as_root(const std::string& line, const CommandRunner& run);

}  // namespace ravu2::platform::linux
