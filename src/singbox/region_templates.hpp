#pragma once
// Region templates in the version directory, their copy from the shipped
// resources, and the removal of directories left by earlier resource versions.

#include <filesystem>
#include <string>
#include <string_view>
#include <utility>

#include "app/app.hpp"

namespace ravu2::singbox {

// "iran.json", "russia.json", "mainland-china.json", else "other.json".
std::string template_file_for_region(std::string_view region);

// (path read, parsed template) for the region, falling back to "other.json".
Result<std::pair<std::filesystem::path, json>> read_template_for_region(App& app, std::string_view region);

// Copies the four shipped templates into <version dir>/templatejsons; false at the first failure.
bool copy_local_templates_if_available(App& app);

// The copy above as a readiness step ("SINGBOX_TEMPLATE_INSTALL_FAILED" on false).
Task<Status> ensure_templates_ready(App& app);

// Removes every directory of the runtime root but the version directory, "cache" and "rules".
Status cleanup_stale_resource_versions(App& app);

// Setup-step pieces (the caller skips both in start-up smoke-test mode):
// the clean-up above with its failure logged as a warning, and the template
// copy spawned as a background task with its failure logged as a warning.
void cleanup_stale_resources_on_startup(App& app);
void spawn_startup_template_copy(App& app);

}  // namespace ravu2::singbox
