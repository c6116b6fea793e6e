#pragma once
// Puts a downloaded, verified installer package in place: a Debian or RPM
// package goes to the system package tool through pkexec; anything else, and a
// pkexec run without a clear answer, goes to the desktop's file opener.

#include <chrono>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>

#include "app/app.hpp"

namespace ravu2::updates {

enum class HandOver { Installed, HandedToDesktop };
using HandOverResult = std::expected<HandOver, std::string>;

struct HandOverLimits {
    std::chrono::milliseconds pkexec{120000};
    std::chrono::milliseconds xdg_open{20000};
};

// What the package must match: the digest the version document published for
// its address (none when it published none) and the digest of the bytes as
// they were downloaded.
struct PackageDigests {
    std::optional<std::string> published;
    std::string downloaded;
};

// Checks the package against its digests (the file is hashed again here), then
// installs it or hands it to the desktop. An error text when it was neither.
Task<HandOverResult> launch_linux_installer(App& app, std::filesystem::path path, PackageDigests digests,
                                            HandOverLimits limits = {});

// Opens the file with xdg-open.
Task<HandOverResult> open_linux_installer(App& app, std::string path_text, std::chrono::milliseconds limit);

}  // namespace ravu2::updates
