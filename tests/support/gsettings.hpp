#pragma once
// GNOME settings through the real gsettings tool, for suites that run in a
// private dconf session (see with-dconf.sh).

#include <stdexcept>
#include <string>

#include "support/process.hpp"

namespace ravu2::test {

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

// Every proxy key back to its default.
inline void gs_reset_proxy() {
    for (const char* schema : {"org.gnome.system.proxy", "org.gnome.system.proxy.http", "org.gnome.system.proxy.https",
                               "org.gnome.system.proxy.ftp", "org.gnome.system.proxy.socks"})
        run({"gsettings", "reset-recursively", schema});
}

}  // namespace ravu2::test
