#pragma once
// The redacted copy of the configuration the running engine was started with,
// written to the desktop for support.

#include <map>
#include <set>
#include <string>

#include "app/app.hpp"

namespace ravu2::diagnostics {

// One export's aliases: every credential, server identity and path becomes
// "<secret-N>", "<identity-N>" or "<path-N>", the same text always the same alias.
class LiveConfigRedactor {
public:
    json redact_value(const json& value);
    std::string redact_identity(const std::string& text);
    // Every credential text the redaction replaced or met inside a value it kept.
    const std::set<std::string>& known_secrets() const { return known_secrets_; }

private:
    json redact_object(const json& object);
    json redact_secret(const json& value);
    json redact_path(const json& value);
    json redact_warp_value(const std::string& key, const json& value);
    void remember_secrets_in(const json& value);
    std::string alias(std::map<std::string, std::string>& map, const char* family, const std::string& text);

    std::map<std::string, std::string> secrets_, identities_, paths_;
    std::set<std::string> known_secrets_;
};

// "app:exportLiveConfig": {"ok": true, "path": text}.
Task<Result<json>> export_live_config(App& app);
// "app:getDiagnosticCapabilities".
json diagnostic_capabilities();

}  // namespace ravu2::diagnostics
