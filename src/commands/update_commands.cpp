// g++ 12 reports a false mismatched-new-delete on asio coroutine frames.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

// The maintenance channels: the version-control document, the installer update and the diagnostic exports.
#include "core/build_config.hpp"
#include "commands/router.hpp"
#include "diagnostics/diagnostic_archive.hpp"
#include "diagnostics/live_config.hpp"
#include "updates/update_download.hpp"
#include "updates/version_control.hpp"

namespace ravu2::commands {

namespace {

Task<Result<json>> version_control_arm(App& app, const std::string&, const json&) {
    co_return co_await updates::get_version_control(app);
}

Task<Result<json>> start_download_arm(App& app, const std::string&, const json& payload) {
    co_return co_await updates::start_update_download(app, payload);
}

Task<Result<json>> cancel_download_arm(App& app, const std::string&, const json& payload) {
    co_return co_await updates::cancel_update_download(app, payload);
}

Task<Result<json>> export_live_config_arm(App& app, const std::string&, const json&) {
    co_return co_await diagnostics::export_live_config(app);
}

Task<Result<json>> export_logs_arm(App& app, const std::string&, const json&) {
    co_return co_await app.blocking([&app] { 
        // Builds that allow test overrides may read the service logs from another folder.
        return diagnostics::export_diagnostic_logs(app, build_value_with_override("diagnosticServiceLogDir").value_or("/var/log"));
    });
}

Task<Result<json>> capabilities_arm(App&, const std::string&, const json&) { co_return diagnostics::diagnostic_capabilities(); }

}  // namespace

void register_update_commands(Router& router) {
    router.add("app:getVersionControl", version_control_arm);
    router.add("app:startUpdateDownload", start_download_arm);
    router.add("app:cancelUpdateDownload", cancel_download_arm);
    router.add("app:exportLiveConfig", export_live_config_arm);
    router.add("app:getDiagnosticCapabilities", capabilities_arm);
    router.add("app:exportDiagnosticLogs", export_logs_arm);
}

}  // namespace ravu2::commands
