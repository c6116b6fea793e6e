#include "commands/router.hpp"

namespace ravu2::commands {

void register_all_channels(Router& router) {
    (void)router;
}

}  // namespace ravu2::commands
