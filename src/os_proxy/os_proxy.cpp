/*
 * Turns GNOME's proxy settings into a single proxy URL, or none when no manual proxy applies. The
 * settings are read through a function passed in, so the selection logic does not depend on the
 * gsettings tool; the detecting function supplies a reader that runs it.
 */
#include "os_proxy/os_proxy.hpp"

#include "platform/linux/gnome_proxy.hpp"
#include "core/text.hpp"

namespace ravu2::os_proxy {

namespace {

// Text that does not parse as a GVariant string is used unchanged.
std::string unquote(const std::string& raw) {
    if (auto s = platform::linux::parse_gvariant_string(raw)) return *s;
    return raw;
}

}  // namespace

std::optional<std::string> effective_proxy_url(const SettingsReader& read) {
    const std::string base = "org.gnome.system.proxy";
    auto mode = read(base, "mode");
    if (!mode) return std::nullopt;
    // Compared with its quotes, because the reader returns the value in GVariant text form.
    const bool enabled = *mode == "'manual'";

    struct Entry {
        std::string host;
        std::uint16_t port = 80;
    };
    auto entry = [&](const std::string& service) -> std::optional<Entry> {
        auto host = read(base + "." + service, "host");
        auto port = read(base + "." + service, "port");
        if (!host || !port) return std::nullopt;
        // A port that was read but does not parse becomes 80; one that could not be read voids the
        // entry.
        return Entry{unquote(*host), platform::linux::parse_gvariant_port(*port).value_or(80)};
    };
    auto socks = entry("socks");
    auto https = entry("https");
    auto http = entry("http");
    // One unreadable entry ends the search, even if another service would have been chosen.
    if (!socks || !https || !http) return std::nullopt;
    // Read like the desktop reads it; plays no part in the answer.
    (void)read(base, "ignore-hosts");

    std::string scheme = "http://";
    Entry chosen = *http;
    if (!socks->host.empty()) {
        chosen = *socks;
        scheme = "socks5h://";
    } else if (!https->host.empty()) {
        chosen = *https;
    }
    std::string host = trim(chosen.host);
    if (!enabled || host.empty() || chosen.port == 0) return std::nullopt;
    // Colons in an IPv6 host would run into the port separator, so the host is bracketed unless it
    // already is.
    if (host.find(':') != std::string::npos && host.front() != '[') host = "[" + host + "]";
    return scheme + host + ":" + std::to_string(chosen.port);
}

std::optional<std::string> detect_effective_proxy_url() {
    return effective_proxy_url([](const std::string& schema, const std::string& key) -> std::optional<std::string> {
        auto r = platform::linux::run_gsettings_get(schema, key);
        if (!r) return std::nullopt;
        return *r;
    });
}

}  // namespace ravu2::os_proxy
