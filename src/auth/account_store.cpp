// Stand-alone implementation of the account records in the sealed store
// formats (sealed envelope, store map, login cache document). It keeps the
// account subsystem working on its own; the application core's store module
// takes these calls over where it is present.

#include "auth/account_store.hpp"

#include <sys/stat.h>

#include <cmath>
#include <fstream>
#include <sstream>
#include <thread>

#include <openssl/evp.h>
#include <openssl/rand.h>
#include <spdlog/spdlog.h>
#include <unistd.h>

#include "auth/login_data.hpp"
#include "text.hpp"

namespace ravu2::auth::account_store {
namespace {

namespace fs = std::filesystem;
using StoreMap = std::map<std::string, std::string>;

std::string b64url_encode(const unsigned char* data, std::size_t len) {
    static constexpr char kAlpha[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
    std::string out;
    std::size_t i = 0;
    for (; i + 2 < len; i += 3) {
        const unsigned v = (data[i] << 16) | (data[i + 1] << 8) | data[i + 2];
        out += kAlpha[(v >> 18) & 63], out += kAlpha[(v >> 12) & 63], out += kAlpha[(v >> 6) & 63], out += kAlpha[v & 63];
    }
    if (len - i == 1) {
        const unsigned v = data[i] << 16;
        out += kAlpha[(v >> 18) & 63], out += kAlpha[(v >> 12) & 63];
    } else if (len - i == 2) {
        const unsigned v = (data[i] << 16) | (data[i + 1] << 8);
        out += kAlpha[(v >> 18) & 63], out += kAlpha[(v >> 12) & 63], out += kAlpha[(v >> 6) & 63];
    }
    return out;
}

std::optional<std::string> b64url_decode(std::string_view s) {
    auto val = [](char c) -> int {
        if (c >= 'A' && c <= 'Z') return c - 'A';
        if (c >= 'a' && c <= 'z') return c - 'a' + 26;
        if (c >= '0' && c <= '9') return c - '0' + 52;
        if (c == '-') return 62;
        if (c == '_') return 63;
        return -1;
    };
    if (s.size() % 4 == 1) return std::nullopt;
    std::string out;
    unsigned buf = 0;
    int bits = 0;
    for (char c : s) {
        int v = val(c);
        if (v < 0) return std::nullopt;
        buf = (buf << 6) | static_cast<unsigned>(v);
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            out += static_cast<char>((buf >> bits) & 0xFF);
        }
    }
    if (bits > 0 && (buf & ((1u << bits) - 1)) != 0) return std::nullopt;
    return out;
}

Result<fs::path> data_file(App& app, const char* name) {
    auto dir = app.data_dir();
    if (!dir) return std::unexpected(dir.error());
    return *dir / name;
}

Result<std::string> load_or_create_key(App& app) {
    auto path = data_file(app, ".store.key");
    if (!path) return std::unexpected(path.error());
    {
        std::ifstream in(*path, std::ios::binary);
        std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        if (in.good() || in.eof()) {
            if (bytes.size() == 32) return bytes;
        }
    }
    std::string key(32, '\0');
    if (RAND_bytes(reinterpret_cast<unsigned char*>(key.data()), 32) != 1)
        return fail("APP_STORE_CRYPTO_FAILED", "Failed to read system random", json{{"reason", "RAND_bytes failed"}});
    std::error_code ec;
    fs::create_directories(path->parent_path(), ec);
    const mode_t old = ::umask(077);
    std::ofstream out(*path, std::ios::binary | std::ios::trunc);
    out.write(key.data(), 32);
    out.close();
    ::umask(old);
    if (!out) return fail("APP_STORE_CRYPTO_FAILED", "Failed to write store key", json{{"reason", "write failed"}});
    fs::permissions(*path, fs::perms::owner_read | fs::perms::owner_write, ec);
    return key;
}

Result<std::string> seal(App& app, std::string_view plain) {
    auto key = load_or_create_key(app);
    if (!key) return std::unexpected(key.error());
    unsigned char nonce[12];
    if (RAND_bytes(nonce, 12) != 1)
        return fail("APP_STORE_CRYPTO_FAILED", "Failed to read system random", json{{"reason", "RAND_bytes failed"}});
    std::string ct(plain.size() + 16, '\0');
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    int len = 0, total = 0;
    bool ok = ctx && EVP_EncryptInit_ex(ctx, EVP_aes_256_gcm(), nullptr, nullptr, nullptr) == 1 &&
              EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_IVLEN, 12, nullptr) == 1 &&
              EVP_EncryptInit_ex(ctx, nullptr, nullptr, reinterpret_cast<const unsigned char*>(key->data()), nonce) == 1 &&
              EVP_EncryptUpdate(ctx, reinterpret_cast<unsigned char*>(ct.data()), &len,
                                reinterpret_cast<const unsigned char*>(plain.data()), static_cast<int>(plain.size())) == 1;
    total = len;
    ok = ok && EVP_EncryptFinal_ex(ctx, reinterpret_cast<unsigned char*>(ct.data()) + total, &len) == 1;
    total += len;
    ok = ok && EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_GET_TAG, 16, ct.data() + total) == 1;
    EVP_CIPHER_CTX_free(ctx);
    if (!ok) return fail("APP_STORE_CRYPTO_FAILED", "Failed to encrypt store data");
    ct.resize(static_cast<std::size_t>(total) + 16);
    ordered_json env;
    env["v"] = 1;
    env["nonce"] = b64url_encode(nonce, 12);
    env["ct"] = b64url_encode(reinterpret_cast<const unsigned char*>(ct.data()), ct.size());
    return env.dump();
}

std::optional<std::string> open_sealed(App& app, std::string_view text) {
    auto key = load_or_create_key(app);
    if (!key) return std::nullopt;
    json env = json::parse(text, nullptr, false);
    if (!env.is_object()) return std::nullopt;
    auto v = env.find("v");
    auto n = env.find("nonce");
    auto c = env.find("ct");
    if (v == env.end() || n == env.end() || c == env.end() || !v->is_number_integer() || *v != 1 || !n->is_string() ||
        !c->is_string())
        return std::nullopt;
    auto nonce = b64url_decode(n->get<std::string>());
    auto ct = b64url_decode(c->get<std::string>());
    if (!nonce || nonce->size() != 12 || !ct || ct->size() < 16) return std::nullopt;
    const std::size_t body = ct->size() - 16;
    std::string plain(body, '\0');
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    int len = 0;
    bool ok = ctx && EVP_DecryptInit_ex(ctx, EVP_aes_256_gcm(), nullptr, nullptr, nullptr) == 1 &&
              EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_IVLEN, 12, nullptr) == 1 &&
              EVP_DecryptInit_ex(ctx, nullptr, nullptr, reinterpret_cast<const unsigned char*>(key->data()),
                                 reinterpret_cast<const unsigned char*>(nonce->data())) == 1 &&
              EVP_DecryptUpdate(ctx, reinterpret_cast<unsigned char*>(plain.data()), &len,
                                reinterpret_cast<const unsigned char*>(ct->data()), static_cast<int>(body)) == 1 &&
              EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_TAG, 16, ct->data() + body) == 1 &&
              EVP_DecryptFinal_ex(ctx, reinterpret_cast<unsigned char*>(plain.data()) + len, &len) == 1;
    EVP_CIPHER_CTX_free(ctx);
    if (!ok) return std::nullopt;
    return plain;
}

Status write_atomic(const fs::path& path, const std::string& bytes, const char* code) {
    std::error_code ec;
    fs::create_directories(path.parent_path(), ec);
    fs::path tmp = path;
    tmp.replace_extension(std::to_string(now_ms_u64()) + ".tmp");
    {
        std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
        out << bytes;
        out.close();
        if (!out) {
            fs::remove(tmp, ec);
            return fail(code, "Failed to write JSON file", json{{"reason", "write failed"}, {"path", path_to_string(path)}});
        }
    }
    fs::rename(tmp, path, ec);
    if (ec) {
        fs::remove(tmp, ec);
        return fail(code, "Failed to write JSON file", json{{"reason", ec.message()}, {"path", path_to_string(path)}});
    }
    return {};
}

std::optional<std::string> read_bytes(const fs::path& path, bool& missing, std::string& error) {
    std::error_code ec;
    missing = !fs::exists(path, ec);
    if (missing) return std::nullopt;
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        error = "cannot open file";
        return std::nullopt;
    }
    std::ostringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// Sealed first, then plain JSON.
std::optional<json> decode_document(App& app, const std::string& bytes) {
    if (auto plain = open_sealed(app, bytes)) {
        json doc = json::parse(*plain, nullptr, false);
        if (!doc.is_discarded()) return doc;
        return std::nullopt;
    }
    json doc = json::parse(bytes, nullptr, false);
    if (doc.is_discarded()) return std::nullopt;
    return doc;
}

Result<StoreMap> read_store(App& app, const char* name, const char* code) {
    auto path = data_file(app, name);
    if (!path) return std::unexpected(path.error());
    bool missing = false;
    std::string err;
    auto bytes = read_bytes(*path, missing, err);
    if (missing) return StoreMap{};
    if (!bytes) return fail(code, "Failed to read store file", json{{"reason", err}, {"path", path_to_string(*path)}});
    StoreMap map;
    auto doc = decode_document(app, *bytes);
    if (!doc || !doc->is_object()) return map;
    for (auto& [k, v] : doc->items()) {
        if (v.is_string()) map[k] = v.get<std::string>();
    }
    return map;
}

Status write_store(App& app, const char* name, const StoreMap& map, const char* code) {
    auto path = data_file(app, name);
    if (!path) return std::unexpected(path.error());
    json obj = json::object();
    for (const auto& [k, v] : map) obj[k] = v;
    auto sealed = seal(app, obj.dump());
    if (!sealed) return std::unexpected(sealed.error());
    return write_atomic(*path, *sealed, code);
}

constexpr const char* kSecure = "secure-store.json";
constexpr const char* kCredential = "credential-store.json";
constexpr const char* kLoginCache = "login-cache.json";

Result<std::optional<json>> get_store_json(App& app, const std::string& key) {
    auto map = read_store(app, kSecure, "APP_STORE_READ_FAILED");
    if (!map) return std::unexpected(map.error());
    auto it = map->find(key);
    if (it == map->end()) return std::optional<json>();
    json v = json::parse(it->second, nullptr, false);
    if (v.is_discarded())
        return fail("APP_STORE_INVALID_JSON", "Store value JSON is invalid", json{{"key", key}, {"reason", "invalid JSON"}});
    return std::optional<json>(v);
}

Status set_store_json(App& app, const std::string& key, const json& value) {
    auto map = read_store(app, kSecure, "APP_STORE_READ_FAILED");
    if (!map) return std::unexpected(map.error());
    (*map)[key] = value.dump();
    return write_store(app, kSecure, *map, "APP_STORE_WRITE_FAILED");
}

Status delete_store_keys(App& app, std::initializer_list<const char*> keys) {
    auto map = read_store(app, kSecure, "APP_STORE_READ_FAILED");
    if (!map) return std::unexpected(map.error());
    bool changed = false;
    for (const char* k : keys) changed = map->erase(k) > 0 || changed;
    if (!changed) return {};
    return write_store(app, kSecure, *map, "APP_STORE_WRITE_FAILED");
}

}  // namespace

Result<std::optional<std::string>> get_login_password(App& app) {
    auto map = read_store(app, kCredential, "CREDENTIAL_STORE_READ_FAILED");
    if (!map) return std::unexpected(map.error());
    auto it = map->find("auth.login.password");
    if (it == map->end()) return std::optional<std::string>();
    json v = json::parse(it->second, nullptr, false);
    if (v.is_discarded()) {
        if (auto st = delete_credential_key(app); !st) return std::unexpected(st.error());
        return std::optional<std::string>();
    }
    return trimmed_string(&v);
}

Result<std::optional<std::string>> get_login_identity(App& app) {
    if (auto st = delete_store_keys(app, {"auth.session", "auth.credentials"}); !st) return std::unexpected(st.error());
    auto v = get_store_json(app, "auth.login.identity");
    if (!v) return std::unexpected(v.error());
    if (!*v) return std::optional<std::string>();
    return trimmed_string(&**v);
}

Status set_login_identity(App& app, const std::string& email) {
    if (auto st = delete_store_keys(app, {"auth.session", "auth.credentials"}); !st) return st;
    return set_store_json(app, "auth.login.identity", json(email));
}

Status clear_login_identity(App& app) { return delete_store_keys(app, {"auth.login.identity"}); }

Result<std::optional<std::string>> get_login_email(App& app) {
    auto pw = get_login_password(app);
    if (!pw) return std::unexpected(pw.error());
    if (!*pw) return std::optional<std::string>();
    auto id = get_login_identity(app);
    if (!id) return std::unexpected(id.error());
    if (*id) return *id;
    auto cache = load_login_cache_raw(app);
    if (!cache) return std::unexpected(cache.error());
    if (!*cache || !(*cache)->is_object()) return std::optional<std::string>();
    auto user = (*cache)->find("user");
    if (user == (*cache)->end() || !user->is_object()) return std::optional<std::string>();
    auto email = user->find("email");
    return trimmed_string(email == user->end() ? nullptr : &*email);
}

Status persist_login_state(App& app, const std::string& email, const std::string& password, const json& record) {
    if (auto st = set_login_identity(app, email); !st) return st;
    auto map = read_store(app, kCredential, "CREDENTIAL_STORE_READ_FAILED");
    if (!map) return std::unexpected(map.error());
    (*map)["auth.login.password"] = json(password).dump();
    if (auto st = write_store(app, kCredential, *map, "CREDENTIAL_STORE_WRITE_FAILED"); !st) return st;
    auto path = data_file(app, kLoginCache);
    if (!path) return std::unexpected(path.error());
    std::string text;
    try {
        text = record.dump();
    } catch (const json::exception& e) {
        return fail("APP_STORE_WRITE_FAILED", "Failed to encode JSON file",
                    json{{"reason", e.what()}, {"path", path_to_string(*path)}});
    }
    auto sealed = seal(app, text);
    if (!sealed) return std::unexpected(sealed.error());
    if (auto st = write_atomic(*path, *sealed, "APP_STORE_WRITE_FAILED"); !st) return st;
    return delete_store_keys(app, {"auth.login.cache"});
}

Result<std::optional<json>> load_login_cache_raw(App& app) {
    auto pw = get_login_password(app);
    if (!pw) return std::unexpected(pw.error());
    if (!*pw) {
        if (auto st = clear_login_cache(app); !st) return std::unexpected(st.error());
        return std::optional<json>();
    }
    auto path = data_file(app, kLoginCache);
    if (!path) return std::unexpected(path.error());
    bool missing = false;
    std::string err;
    auto bytes = read_bytes(*path, missing, err);
    if (missing) return std::optional<json>();
    if (!bytes)
        return fail("APP_STORE_READ_FAILED", "Failed to read JSON file", json{{"reason", err}, {"path", path_to_string(*path)}});
    auto doc = decode_document(app, *bytes);
    if (!doc) {
        spdlog::warn("[store] Failed to parse JSON file at \"{}\". Returning None.", path_to_string(*path));
        return std::optional<json>();
    }
    return doc;
}

Status clear_login_cache(App& app) {
    auto path = data_file(app, kLoginCache);
    if (!path) return std::unexpected(path.error());
    std::error_code ec;
    fs::remove(*path, ec);
    if (ec && ec != std::errc::no_such_file_or_directory)
        return fail("APP_STORE_WRITE_FAILED", "Failed to delete file", json{{"reason", ec.message()}, {"path", path_to_string(*path)}});
    return delete_store_keys(app, {"auth.login.cache"});
}

Status delete_credential_key(App& app) {
    auto map = read_store(app, kCredential, "CREDENTIAL_STORE_READ_FAILED");
    if (!map) return std::unexpected(map.error());
    if (map->erase("auth.login.password") == 0) return {};
    return write_store(app, kCredential, *map, "CREDENTIAL_STORE_WRITE_FAILED");
}

Result<std::string> get_or_create_device_id(App& app) {
    auto v = get_store_json(app, "deviceId");
    if (!v) return std::unexpected(v.error());
    if (*v && (*v)->is_string()) return (*v)->get<std::string>();
    std::string source;
    for (const char* p : {"/etc/machine-id", "/var/lib/dbus/machine-id"}) {
        std::ifstream in(p);
        if (!in) continue;
        std::ostringstream ss;
        ss << in.rdbuf();
        source = "hw-" + trim(ss.str());
        break;
    }
    if (source.empty()) {
        std::ostringstream ss;
        ss << ::getpid() << "-" << now_ms_u64() << "-ThreadId(" << std::this_thread::get_id() << ")";
        source = ss.str();
    }
    std::string id = md5_hex(source);
    if (auto st = set_store_json(app, "deviceId", json(id)); !st) return std::unexpected(st.error());
    return id;
}

Result<SelectionIds> load_selection_ids(App& app) {
    auto v = get_store_json(app, "user.selection");
    if (!v) return std::unexpected(v.error());
    SelectionIds ids;
    if (!*v || !(*v)->is_object()) return ids;
    const json& sel = **v;
    if (auto n = sel.find("nodeId"); n != sel.end()) ids.node_id = trimmed_string(&*n);
    if (auto s = sel.find("productSid"); s != sel.end()) {
        if (s->is_number_integer() && !(s->is_number_unsigned() && s->get<std::uint64_t>() > 9223372036854775807ull))
            ids.product_sid = s->get<std::int64_t>();
    }
    return ids;
}

Result<std::filesystem::path> app_cache_dir(App& app) {
    auto dir = app.dir(AppDir::Cache);
    if (!dir) return fail("APP_STORE_READ_FAILED", "Failed to resolve app cache directory", json{{"reason", "unknown path"}});
    return *dir;
}

Result<std::map<std::string, std::uint64_t>> load_client_announcement_counts(App& app) {
    auto v = get_store_json(app, "app.clientAnnouncementCounts");
    if (!v) return std::unexpected(v.error());
    std::map<std::string, std::uint64_t> out;
    if (!*v || !(*v)->is_object()) return out;
    for (auto& [k, val] : (*v)->items()) {
        std::uint64_t count = 0;
        auto n = parse_number(&val, true);
        if (n && *n > 0) count = *n >= 18446744073709551615.0 ? UINT64_MAX : static_cast<std::uint64_t>(std::floor(*n));
        out[trim(k)] = count;
    }
    return out;
}

Status save_client_announcement_counts(App& app, const std::map<std::string, std::uint64_t>& counts) {
    json obj = json::object();
    for (const auto& [k, v] : counts) {
        if (!is_blank(k)) obj[k] = v;
    }
    return set_store_json(app, "app.clientAnnouncementCounts", obj);
}

}  // namespace ravu2::auth::account_store
