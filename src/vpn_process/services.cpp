/*
 * Builds the function table on the first call and hands every caller that same mutable instance.
 */
#include "vpn_process/services.hpp"

namespace ravu2::vpn_process {

RuntimeServices& services() {
    static RuntimeServices s = runtime_services();
    return s;
}

}  // namespace ravu2::vpn_process
