#pragma once
// Installs this subsystem's entry points into AppHooks (WARP account for the
// settings channel, rule-set refresh after custom rules are switched off).

#include "app/app.hpp"

namespace ravu2::singbox {

void install_resource_hooks(App& app);

}  // namespace ravu2::singbox
