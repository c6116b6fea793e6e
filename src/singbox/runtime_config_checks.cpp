#include "singbox/runtime_config_checks.hpp"

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>
#include <vector>

#include "core/build_config.hpp"
#include "singbox/resources.hpp"
#include "core/text.hpp"

namespace ravu2::singbox {
namespace fs = std::filesystem;

namespace {

bool iequals_ascii(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; };
        if (lower(a[i]) != lower(b[i])) return false;
    }
    return true;
}

AppError config_read_error(const fs::path& path, const std::string& reason) {
    return app_error("SINGBOX_CONFIG_READ_FAILED", "Failed to read sing-box config file",
                     json{{"path", path_to_string(path)}, {"reason", reason}});
}

}  // namespace

bool config_has_inbound_type(const json& config, std::string_view inbound_type) {
    if (!config.is_object()) return false;
    auto it = config.find("inbounds");
    if (it == config.end() || !it->is_array()) return false;
    for (const auto& inbound : *it) {
        if (!inbound.is_object()) continue;
        auto t = inbound.find("type");
        if (t != inbound.end() && t->is_string() && iequals_ascii(t->get_ref<const std::string&>(), inbound_type))
            return true;
    }
    return false;
}

Status ensure_tun_inbound(const fs::path& config_path, bool has_tun_inbound) {
    if (has_tun_inbound) return {};
    return fail("TUN_CONFIG_REQUIRED", "Privileged TUN runtime requires a TUN inbound.",
                json{{"configPath", path_to_string(config_path)}});
}

Status ensure_system_proxy_inbound(const fs::path& config_path, bool has_tun_inbound, bool has_mixed_inbound) {
    if (has_tun_inbound)
        return fail("SYSTEM_PROXY_CONFIG_INVALID", "System proxy runtime config must not contain a TUN inbound.",
                    json{{"configPath", path_to_string(config_path)}});
    if (!has_mixed_inbound)
        return fail("SYSTEM_PROXY_CONFIG_INVALID", "System proxy runtime config requires a mixed inbound.",
                    json{{"configPath", path_to_string(config_path)}});
    return {};
}

Result<std::optional<std::string>> read_current_runtime_config(App& app) {
    auto path = runtime_config_path(app);
    if (!path) return std::unexpected(path.error());
    std::error_code ec;
    auto st = fs::status(*path, ec);
    if (st.type() == fs::file_type::not_found) return std::optional<std::string>{};
    if (ec) return std::unexpected(config_read_error(*path, ec.message()));
    if (fs::is_directory(st)) return std::unexpected(config_read_error(*path, "Is a directory (os error 21)"));
    std::ifstream in(*path, std::ios::binary);
    if (!in) return std::unexpected(config_read_error(*path, std::strerror(errno)));
    std::ostringstream buf;
    buf << in.rdbuf();
    std::string text = buf.str();
    if (!is_valid_utf8(text)) return std::unexpected(config_read_error(*path, "stream did not contain valid UTF-8"));
    return std::optional<std::string>(std::move(text));
}

std::string scramble_key() { return build_config_optional_string("scrambleKey").value_or(""); }

Result<bool> obfuscated_file_matches_contents(const fs::path& path, std::string_view contents) {
    std::error_code ec;
    auto size = fs::file_size(path, ec);
    if (ec) {
        if (ec == std::errc::no_such_file_or_directory) return false;
        return std::unexpected(config_read_error(path, ec.message()));
    }
    if (size != contents.size()) return false;
    const std::string key = scramble_key();
    if (key.empty()) return false;
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::unexpected(config_read_error(path, std::strerror(errno)));
    std::vector<char> chunk(16384);
    std::size_t offset = 0;
    while (true) {
        in.read(chunk.data(), static_cast<std::streamsize>(chunk.size()));
        const auto n = static_cast<std::size_t>(in.gcount());
        if (n == 0) break;
        if (offset + n > contents.size()) return false;
        for (std::size_t i = 0; i < n; ++i) {
            const char plain = static_cast<char>(chunk[i] ^ key[(offset + i) % key.size()]);
            if (plain != contents[offset + i]) return false;
        }
        offset += n;
        if (!in) break;
    }
    if (in.bad()) return std::unexpected(config_read_error(path, "read failed"));
    return offset == contents.size();
}

}  // namespace ravu2::singbox
