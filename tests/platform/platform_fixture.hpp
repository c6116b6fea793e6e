#pragma once
// The platform tests' helpers around the dconf-backed gsettings, beside the
// shared in-process application.

#include <cstdlib>
#include <filesystem>
#include <map>
#include <optional>
#include <string>

#include "support/process.hpp"
#include "support/scoped_env.hpp"
#include "support/test_app.hpp"

namespace ravu2::test {

// gsettings through the real tool (the suite runs in a private dconf session).
inline std::string gs_get(const std::string& schema, const std::string& key) {
    auto r = run({"gsettings", "get", schema, key});
    auto out = r.out;
    while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) out.pop_back();
    return out;
}
inline void gs_set(const std::string& schema, const std::string& key, const std::string& value) {
    auto r = run({"gsettings", "set", schema, key, value});
    if (r.exit_code != 0) throw std::runtime_error("gsettings set failed: " + r.err);
}
// Every proxy key back to its default.
inline void gs_reset_proxy() {
    for (const char* schema : {"org.gnome.system.proxy", "org.gnome.system.proxy.http", "org.gnome.system.proxy.https",
                               "org.gnome.system.proxy.ftp", "org.gnome.system.proxy.socks"})
        run({"gsettings", "reset-recursively", schema});
}

}  // namespace ravu2::test
