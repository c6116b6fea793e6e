#pragma once
#include "commands/router.hpp"

namespace ravu2::commands {

// The account, product, latency-upload, opener, avatar and announcement channels.
void register_account_channels(Router& router);

}  // namespace ravu2::commands
