#pragma once
// The redacted copy of the configuration the running engine was started with,
// written to the desktop for support.

#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>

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
    json redact_whole_value(const json& value);
    void remember_secrets_in(const json& value);
    std::string alias(std::map<std::string, std::string>& map, const char* family, const std::string& text);

    std::map<std::string, std::string> secrets_, identities_, paths_;
    std::set<std::string> known_secrets_;
};

// The first credential of at least kMinCheckedCredential bytes that a string of
// the redacted document still holds as a whole token; keys are not looked at.
// Shorter credentials are left to the aliasing at their own keys: they cannot be
// told apart from ordinary words of tags and rule lists.
inline constexpr std::size_t kMinCheckedCredential = 8;
std::optional<std::string> find_leaked_credential(const json& redacted, const std::set<std::string>& credentials);

// The file's bytes for a configuration text: parsed, redacted, `metadata` set as
// "_diagnosticMetadata", pretty-printed, and refused when a credential is left.
Result<std::string> redacted_live_config_bytes(const std::string& config_text, const json& metadata);
// "app:exportLiveConfig": {"ok": true, "path": text}.
Task<Result<json>> export_live_config(App& app);
// "app:getDiagnosticCapabilities".
json diagnostic_capabilities();

}  // namespace ravu2::diagnostics
