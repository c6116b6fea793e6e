// Puts the neighbouring subsystems' operations into the runtime's service table.

#include "settings/selection.hpp"
#include "settings/settings.hpp"
#include "store/login_store.hpp"
#include "store/settings_store.hpp"
#include "vpn_process/services.hpp"

namespace ravu2::vpn_process {

void wire_runtime_services() {
    auto& s = services();
    s.load_login_cache_raw = [](App& app) { return store::load_login_cache_raw(app); };
    s.load_settings = [](App& app) -> Result<json> {
        auto r = store::load_settings(app);
        if (!r) return std::unexpected(r.error());
        return settings::to_json(*r);
    };
    s.load_selection = [](App& app) -> Result<json> {
        auto r = store::load_selection(app);
        if (!r) return std::unexpected(r.error());
        return to_json(*r);
    };
}

}  // namespace ravu2::vpn_process
