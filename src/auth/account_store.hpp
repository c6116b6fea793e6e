#pragma once
// The stored records the account subsystem reads and writes: login identity,
// remembered password, login cache, device id, the selection's node and
// product, the cache directory and the announcement counters.

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>

#include "app/app.hpp"

namespace ravu2::auth::account_store {

Result<std::optional<std::string>> get_login_password(App& app);
Result<std::optional<std::string>> get_login_email(App& app);
Result<std::optional<std::string>> get_login_identity(App& app);
Status set_login_identity(App& app, const std::string& email);
Status clear_login_identity(App& app);
Status persist_login_state(App& app, const std::string& email, const std::string& password,
                           const ordered_json& record);
Result<std::optional<json>> load_login_cache_raw(App& app);
Result<std::optional<ordered_json>> load_login_cache_ordered(App& app);
Status clear_login_cache(App& app);
Status delete_credential_key(App& app);
Result<std::string> get_or_create_device_id(App& app);

struct SelectionIds {
    std::optional<std::string> node_id;
    std::optional<std::int64_t> product_sid;
};
Result<SelectionIds> load_selection_ids(App& app);

Result<std::filesystem::path> app_cache_dir(App& app);
Result<std::map<std::string, std::uint64_t>> load_client_announcement_counts(App& app);
Status save_client_announcement_counts(App& app, const std::map<std::string, std::uint64_t>& counts);

}  // namespace ravu2::auth::account_store
