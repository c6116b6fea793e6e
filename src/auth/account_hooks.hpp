#pragma once
#include "app/app.hpp"

namespace ravu2::auth {

// Fills the still-empty status, traffic, delay and render hooks from the
// engine-control and renderer modules present in this build.
void install_account_hooks(App& app);

}  // namespace ravu2::auth
