// Puts the neighbouring subsystems' operations into the runtime's service table.

#include "vpn_process/services.hpp"

namespace ravu2::vpn_process {

void wire_runtime_services() {
    (void)services();
}

}  // namespace ravu2::vpn_process
