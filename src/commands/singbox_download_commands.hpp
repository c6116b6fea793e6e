#pragma once
// The engine-download channel: "singboxDownload:getStatus".

#include "commands/router.hpp"

namespace ravu2::commands {

void register_singbox_download_channels(Router& router);

}  // namespace ravu2::commands
