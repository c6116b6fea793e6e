/*
 * Reads and updates three records of the secure store, treating stored JSON as possibly malformed.
 * The two list-like records pass through a normalize function that drops or repairs what does not
 * fit, so a bad entry is not an error, while a failed store read is. The writers take the file
 * lock before reading and hold it until the new value is stored.
 */
#include "store/device_store.hpp"

#include <algorithm>
#include <cmath>
#include <fstream>
#include <sstream>
#include <thread>
#include <unistd.h>

#include "app/app.hpp"
#include "app/bridge_state.hpp"
#include "crypto/crypto.hpp"
#include "core/atomic_file.hpp"
#include "store/store.hpp"
#include "core/text.hpp"

namespace ravu2::store {

namespace fs = std::filesystem;

namespace {

std::optional<std::string> read_text_file(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    if (!in) return std::nullopt;
    std::ostringstream ss;
    ss << in.rdbuf();
    if (in.bad()) return std::nullopt;
    std::string s = ss.str();
    if (!is_valid_utf8(s)) return std::nullopt;
    return s;
}

// Each thread draws a number on its first call and keeps it: the first thread to ask gets 1, the
// next 2.
std::uint64_t thread_sequence() {
    static std::atomic<std::uint64_t> next{1};
    thread_local std::uint64_t mine = next.fetch_add(1);
    return mine;
}

}  // namespace

// Trimming drops the file's final newline. The fallback, such as 4321-1700000000000-ThreadId(1),
// changes between runs, so an id made from it lasts just because it is stored.
std::string device_id_source(const fs::path& machine_id, const fs::path& dbus_machine_id) {
    if (auto s = read_text_file(machine_id)) return "hw-" + trim(*s);
    if (auto s = read_text_file(dbus_machine_id)) return "hw-" + trim(*s);
    return std::to_string(::getpid()) + "-" + std::to_string(now_ms_u64()) + "-ThreadId(" +
           std::to_string(thread_sequence()) + ")";
}

Result<std::string> get_or_create_device_id(App& app) {
    auto path = secure_store_path(app);
    if (!path) return std::unexpected(path.error());
    auto lock = files::lock_file(*path);
    auto stored = get_store_json(app, *path, kDeviceIdKey);
    if (!stored) return std::unexpected(stored.error());
    // A stored value that is not a string falls through and is replaced by a new id.
    if (*stored && (*stored)->is_string()) return (*stored)->get<std::string>();
    std::string id = crypto::md5_hex(device_id_source());
    if (auto r = set_store_json(app, *path, kDeviceIdKey, json(id)); !r) return std::unexpected(r.error());
    return id;
}

// Keeps the first four distinct entries in order: [" a ", 7, "a", "", "b"] becomes ["a", "b"].
std::vector<std::string> normalize_control_api_secret_history(const json* value) {
    std::vector<std::string> out;
    if (value == nullptr || !value->is_array()) return out;
    for (const auto& item : *value) {
        if (out.size() >= 4) break;
        if (!item.is_string()) continue;
        auto t = trim(item.get_ref<const std::string&>());
        if (t.empty() || std::find(out.begin(), out.end(), t) != out.end()) continue;
        out.push_back(std::move(t));
    }
    return out;
}

Result<std::vector<std::string>> load_control_api_secret_history(App& app) {
    auto path = secure_store_path(app);
    if (!path) return std::unexpected(path.error());
    auto value = get_store_json(app, *path, kControlApiSecretHistoryKey);
    if (!value) return std::unexpected(value.error());
    return normalize_control_api_secret_history(*value ? &**value : nullptr);
}

Status remember_control_api_secret(App& app, const std::string& secret) {
    auto s = trim(secret);
    if (s.empty()) return {};
    auto path = secure_store_path(app);
    if (!path) return std::unexpected(path.error());
    auto lock = files::lock_file(*path);
    auto history = load_control_api_secret_history(app);
    if (!history) return std::unexpected(history.error());
    // Erasing first moves a known secret to the front instead of listing it twice: c added to [b,
    // a, c] gives [c, b, a]. A fifth distinct one pushes out the oldest.
    std::erase(*history, s);
    history->insert(history->begin(), s);
    if (history->size() > 4) history->resize(4);
    return set_store_json(app, *path, kControlApiSecretHistoryKey, json(*history));
}

// An entry without a usable number keeps its id with count 0. "3.7" gives 3, "1e3" gives 1000 and
// -2 gives 0.
AnnouncementCounts normalize_client_announcement_counts(const json* value) {
    AnnouncementCounts out;
    if (value == nullptr || !value->is_object()) return out;
    for (auto it = value->begin(); it != value->end(); ++it) {
        std::optional<double> number;
        if (it->is_number()) number = it->get<double>();
        else if (it->is_string()) {
            auto t = trim(it->get_ref<const std::string&>());
            // A plain decimal number only (no hex, no "inf"/"nan" words).
            bool ok = !t.empty();
            for (char c : t)
                if (!((c >= '0' && c <= '9') || c == '.' || c == '-' || c == '+' || c == 'e' || c == 'E')) ok = false;
            if (ok) {
                char* end = nullptr;
                double d = std::strtod(t.c_str(), &end);
                // The whole text must be used up: "1-2" passes the character test, but strtod
                // stops after the 1, so it counts as 0.
                if (end == t.c_str() + t.size()) number = d;
            }
        }
        std::uint64_t count = 0;
        if (number && std::isfinite(*number)) {
            double f = std::floor(*number);
            // Both ends are handled before the cast, which is undefined for a double outside the
            // target's range. As a double the upper limit is 2^64.
            if (f <= 0) count = 0;
            else if (f >= 18446744073709551615.0) count = UINT64_MAX;
            else count = static_cast<std::uint64_t>(f);
        }
        // Ids that differ just in outer blanks share one entry, and the one visited last wins.
        out[trim(it.key())] = count;
    }
    return out;
}

Result<AnnouncementCounts> load_client_announcement_counts(App& app) {
    auto path = secure_store_path(app);
    if (!path) return std::unexpected(path.error());
    auto value = get_store_json(app, *path, kClientAnnouncementCountsKey);
    if (!value) return std::unexpected(value.error());
    return normalize_client_announcement_counts(*value ? &**value : nullptr);
}

}  // namespace ravu2::store
