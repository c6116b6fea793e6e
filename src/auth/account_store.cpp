// The account subsystem's view of the stored records, over the core's store.

#include "auth/account_store.hpp"

#include "store/device_store.hpp"
#include "store/login_store.hpp"
#include "store/settings_store.hpp"
#include "store/store.hpp"
#include "core/text.hpp"

namespace ravu2::auth::account_store {

// Gives the account code one narrow set of calls for its stored records, most of them handed
// straight to the core store with its result or error returned unchanged. Two do work of their
// own: the selection is cut down to two ids, and the announcement counters are turned into JSON
// before they are written. No state is kept here, so every call goes to the store again.
Result<std::optional<std::string>> get_login_password(App& app) { return store::get_login_password(app); }
Result<std::optional<std::string>> get_login_email(App& app) { return store::get_login_email(app); }
Result<std::optional<std::string>> get_login_identity(App& app) { return store::get_login_identity(app); }
Status set_login_identity(App& app, const std::string& email) { return store::set_login_identity(app, email); }
Status clear_login_identity(App& app) { return store::clear_login_identity(app); }

Status persist_login_state(App& app, const std::string& email, const std::string& password,
                           const ordered_json& record) {
    return store::persist_login_state(app, email, password, record);
}

// The same cache is offered in two forms: this one as plain json, which sorts object keys, and the
// next as ordered_json, which keeps member order for replies to the pages.
Result<std::optional<json>> load_login_cache_raw(App& app) { return store::load_login_cache_raw(app); }
Result<std::optional<ordered_json>> load_login_cache_ordered(App& app) { return store::load_login_cache_ordered(app); }
Status clear_login_cache(App& app) { return store::clear_login_cache(app); }
Status delete_credential_key(App& app) { return store::delete_credential_key(app); }
Result<std::string> get_or_create_device_id(App& app) { return store::get_or_create_device_id(app); }

Result<SelectionIds> load_selection_ids(App& app) {
    auto sel = store::load_selection(app);
    if (!sel) return std::unexpected(sel.error());
    // Copies just the node and product ids, so account code does not depend on the rest of the
    // selection record.
    return SelectionIds{sel->node_id, sel->product_sid};
}

Result<std::filesystem::path> app_cache_dir(App& app) { return store::app_cache_dir(app); }

Result<std::map<std::string, std::uint64_t>> load_client_announcement_counts(App& app) {
    return store::load_client_announcement_counts(app);
}

// Writes the given map as the complete value under its key, so callers must load all counters,
// change one and pass the whole map back.
Status save_client_announcement_counts(App& app, const std::map<std::string, std::uint64_t>& counts) {
    auto path = store::secure_store_path(app);
    if (!path) return std::unexpected(path.error());
    json obj = json::object();
    for (const auto& [id, count] : counts) {
        // Blank ids are dropped without an error; the other entries are still saved.
        if (!is_blank(id)) obj[id] = count;
    }
    return store::set_store_json(app, *path, store::kClientAnnouncementCountsKey, obj);
}

}  // namespace ravu2::auth::account_store
