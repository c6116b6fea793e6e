#pragma once
// The settings and selection channels: "settings:get", "settings:set",
// "selection:get", "selection:set".

#include <filesystem>
#include <optional>

#include "commands/router.hpp"

namespace ravu2::commands {

void register_settings_channels(Router& router);

Task<Result<json>> settings_get(App& app);
Task<Result<json>> settings_set(App& app, json payload);
Task<Result<json>> selection_get(App& app);
Task<Result<json>> selection_set(App& app, json payload);

// Puts the shipped rule files back after custom rules were switched off. The
// user's own "block.txt", "proxy.txt" and "direct.txt" are never replaced; a
// shipped copy of one of them is written only where the user has none. Without
// a data folder nothing is written.
void reset_default_rulesets(const std::optional<std::filesystem::path>& resource_dir,
                            const std::optional<std::filesystem::path>& data_dir);

}  // namespace ravu2::commands
