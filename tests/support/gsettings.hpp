#pragma once
// GNOME settings through the real gsettings tool, for suites that run in a
// private dconf session (see with-dconf.sh).

#include <stdexcept>
#include <string>

#include "support/process.hpp"

namespace ravu2::test {

inline constexpr const char* kProxySchema = "org.gnome.system.proxy";
inline constexpr const char* kHttpProxySchema = "org.gnome.system.proxy.http";
inline constexpr const char* kSocksProxySchema = "org.gnome.system.proxy.socks";

// The value as gsettings prints it ("'manual'", "8080"), without the line end.
inline std::string gs_get(const std::string& schema, const std::string& key) {
    auto r = run({"gsettings", "get", schema, key});
    auto out = r.out;
    while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) out.pop_back();
    return out;
}

inline void gs_set(const std::string& schema, const std::string& key, const std::string& value) {
    auto r = run({"gsettings", "set", schema, key, value});
    if (r.exit_code != 0) throw std::runtime_error("gsettings set " + schema + " " + key + " failed: " + r.err);
}

// What a suite says when the desktop's settings cannot be read: it runs outside its session.
inline constexpr const char* kNeedsDconf = "the desktop's proxy settings cannot be read: run under tests/support/with-dconf.sh";

// Every proxy key back to its default.
inline void gs_reset_proxy() {
    for (const char* schema : {kProxySchema, kHttpProxySchema, "org.gnome.system.proxy.https", "org.gnome.system.proxy.ftp",
                               kSocksProxySchema})
        run({"gsettings", "reset-recursively", schema});
}

}  // namespace ravu2::test
