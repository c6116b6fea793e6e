/*
 * Narrows the stored settings and selection to the fields engine control uses, and runs helper
 * programs for their output. Both loaders ask the store on each call and hand its error on, so the
 * defaults in the structs do not stand in for a failed load.
 */
#include "runtime/control_inputs.hpp"

#include "platform/linux/process_util.hpp"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include "store/settings_store.hpp"
#include "core/text.hpp"


namespace ravu2::runtime {

Result<ControlSettings> load_control_settings(App& app) {
    auto s = store::load_settings(app);
    if (!s) return std::unexpected(s.error());
    return ControlSettings{.language = s->language,
                           .proxy_chain_mode = s->proxy_chain_mode,
                           .ad_block_primary_enabled = s->ad_block_primary_enabled,
                           .privacy_protection_enabled = s->privacy_protection_enabled,
                           .diagnostic_debug_enabled = s->diagnostic_debug_enabled};
}

Result<ControlSelection> load_control_selection(App& app) {
    auto s = store::load_selection(app);
    if (!s) return std::unexpected(s.error());
    return ControlSelection{.mode_key = s->mode_key, .node_id = s->node_id, .product_sid = s->product_sid};
}

// `ok` is cleared first, so the early returns leave it false. A program that ran but failed still
// returns its output, with `ok` false; callers that care about success must look at both. The
// empty check protects front() and begin() + 1.
std::optional<std::string> run_capture(const std::vector<std::string>& argv, bool* ok) {
    if (ok) *ok = false;
    if (argv.empty()) return std::nullopt;
    auto run = platform::linux::run_command({argv.front(), {argv.begin() + 1, argv.end()}, std::nullopt});
    if (!run) return std::nullopt;
    if (ok) *ok = run->success();
    return std::move(run->out);
}

}  // namespace ravu2::runtime
