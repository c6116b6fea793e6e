/*
 * Gets an engine executable that matches the build's digest into place, and keeps the flag that
 * tells pages a download is running. ensure_runtime_binary_ready tries the installed copy, then
 * the shipped one, and calls download_runtime_binary last. That function has download_to_file
 * fetch into a temporary sibling, which takes the target's name once its digest is verified. File
 * and network work runs inside app.blocking, while the flag, held in a guarded slot of the app
 * state, is raised and lowered by the coroutine around it.
 */
#include "singbox/download.hpp"

#include <atomic>
#include <cerrno>
#include <memory>
#include <cstring>

#include <fcntl.h>
#include <spdlog/spdlog.h>
#include <sys/stat.h>
#include <unistd.h>

#include "core/atomic_file.hpp"
#include "core/text.hpp"

namespace ravu2::singbox {
namespace fs = std::filesystem;

namespace {

// The time is taken when the payload is built, so a replay to one window carries the time of the
// replay, not of the last change.
json status_payload(bool downloading) { return json{{"isDownloading", downloading}, {"ts", now_ms_u64()}}; }

std::string errno_text(int err) { return std::strerror(err); }

// Writes all bytes to a new file created owner-only; the file is truncated if it exists.
std::optional<std::string> write_whole_file(const fs::path& path, std::string_view bytes) {
    // The mode applies when the file is created; an existing file keeps the mode it has.
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) return errno_text(errno);
    // One write may take fewer bytes than asked. With 10 bytes, if the first call takes 4, the
    // next one asks for the 6 that start at offset 4.
    std::size_t off = 0;
    while (off < bytes.size()) {
        ssize_t n = ::write(fd, bytes.data() + off, bytes.size() - off);
        if (n < 0) {
            if (errno == EINTR) continue;
            // Saved first, because close may overwrite errno.
            int err = errno;
            ::close(fd);
            return errno_text(err);
        }
        off += static_cast<std::size_t>(n);
    }
    // Some file systems report a delayed write error at close, so a failure here counts as a
    // failed write. A partial file is left for the caller to remove.
    if (::close(fd) != 0) return errno_text(errno);
    return std::nullopt;
}

}  // namespace

AppError download_state_lock_error() {
    return app_error("TOVAN_BRIDGE_STATE_LOCK_FAILED", "Failed to access sing-box download state",
                     json{{"state", "singboxDownload"}});
}

Result<SingboxDownloadStatus> status_snapshot(Guarded<SingboxDownloadStatus>& slot) {
    auto v = slot.get();
    if (!v) return std::unexpected(download_state_lock_error());
    return *v;
}

Status set_download_status(App& app, Guarded<SingboxDownloadStatus>& slot, bool downloading) {
    bool changed = false;
    bool ok = slot.with([&](SingboxDownloadStatus& s) {
        // Compared and stored under one lock, so two callers cannot both see the same change.
        // Setting true, true, false emits two events, not three.
        changed = s.is_downloading != downloading;
        s.is_downloading = downloading;
    });
    if (!ok) return std::unexpected(download_state_lock_error());
    // Emitted after the lock is released, so a page may query from its handler.
    if (changed) app.emit(kDownloadStatusEvent, status_payload(downloading));
    return {};
}

Status set_download_status(App& app, bool downloading) {
    return set_download_status(app, app.state().singbox_download_status, downloading);
}

void emit_download_status(App& app, std::string_view window_label, std::string_view event_name) {
    auto snap = status_snapshot(app.state().singbox_download_status);
    if (!snap) return;
    app.shell().emit_to(window_label, event_name, status_payload(snap->is_downloading));
}

Result<json> download_status_value(Guarded<SingboxDownloadStatus>& slot) {
    auto snap = status_snapshot(slot);
    if (!snap) return std::unexpected(snap.error());
    return json{{"isDownloading", snap->is_downloading}};
}

Status download_to_file(const HttpClient& client, std::string_view url, const fs::path& destination,
                        std::string_view url_invalid_code, std::string_view url_invalid_message,
                        std::string_view http_error_code, std::string_view http_error_message, bool require_https) {
    // The error code passed in selects the family of the other codes:
    // "SINGBOX_BINARY_DOWNLOAD_HTTP_ERROR" lacks "TEMPLATE", so time-outs and other failures get
    // the binary codes.
    const bool template_family = std::string_view(http_error_code).find("TEMPLATE") != std::string_view::npos;
    const std::string failed_code = template_family ? "SINGBOX_TEMPLATE_DOWNLOAD_FAILED" : "SINGBOX_BINARY_DOWNLOAD_FAILED";
    const std::string timeout_code = template_family ? "SINGBOX_TEMPLATE_DOWNLOAD_TIMEOUT" : "SINGBOX_BINARY_DOWNLOAD_TIMEOUT";
    const std::string url_text(url);

    auto parsed = parse_http_url(url, url_invalid_code, url_invalid_message);
    if (!parsed) return std::unexpected(parsed.error());
    if (require_https && parsed->scheme != "https")
        return fail(std::string(url_invalid_code), std::string(url_invalid_message),
                    json{{"url", url_text}, {"protocol", parsed->scheme}});

    HttpRequest req;
    req.method = "GET";
    req.url = parsed->url;
    req.headers = {{"User-Agent", std::string(kDownloadUserAgent)}};
    req.timeout = resource_settings().download_timeout;
    // 512 MiB. The body is held in memory as a whole before it is written, so this also bounds
    // memory use.
    req.max_body_bytes = 512u * 1024 * 1024;
    // A time-out after the response began is a failed body read, not a time-out of the request.
    auto headers_seen = std::make_shared<std::atomic<bool>>(false);
    req.on_headers = [headers_seen](long status, std::optional<long long>) {
        if (status > 0) headers_seen->store(true);
    };
    auto resp = client.send(req);
    if (!resp) {
        const auto& e = resp.error();
        json details{{"url", url_text}, {"reason", e.message}};
        // No headers yet gives the timeout code; a time-out after a status line has come in falls
        // through to the general failure code.
        if (e.kind == HttpErrorKind::Timeout && !headers_seen->load())
            return fail(timeout_code, std::string(http_error_message), details);
        return fail(failed_code, std::string(http_error_message), details);
    }
    if (resp->status < 200 || resp->status > 299)
        return fail(std::string(http_error_code),
                    std::string(http_error_message) + " (HTTP " + std::to_string(resp->status) + ")",
                    json{{"url", url_text}, {"statusCode", resp->status}});

    const fs::path parent = destination.parent_path();
    // A bare file name such as "engine" has no parent and is rejected here, after the request has
    // been made.
    if (parent.empty())
        return fail(failed_code, "Download destination has no parent directory",
                    json{{"path", path_to_string(destination)}});
    std::error_code ec = files::create_private_directories(parent);
    if (ec)
        return fail(failed_code, "Failed to prepare download destination",
                    json{{"path", path_to_string(parent)}, {"reason", ec.message()}});
    if (auto err = write_whole_file(destination, resp->body))
        return fail(failed_code, "Failed to write downloaded file",
                    json{{"path", path_to_string(destination)}, {"reason", *err}});
    return {};
}

Task<Result<fs::path>> download_runtime_binary(App& app, const HttpClient& client, std::string prefix,
                                               std::string platform_key, fs::path target) {
    auto url = build_binary_download_url(prefix, platform_key, kEngineFileName);
    if (!url) co_return std::unexpected(url.error());
    fs::path temp = target;
    // Replaces the extension or adds one: "engine" becomes "engine.download". Staying in the
    // target's directory keeps the later rename within one file system.
    temp.replace_extension("download");

    // The lambda captures by reference. Prefix, key and target are by-value parameters in the
    // coroutine frame, which outlives the awaited work; client is a reference, so the caller must
    // keep it alive until the task ends.
    auto outcome = co_await app.blocking([&]() -> Result<fs::path> {
        std::error_code ec = files::create_private_directories(target.parent_path());
        if (ec)
            return fail("SINGBOX_BINARY_DOWNLOAD_FAILED", "Failed to prepare sing-box binary directory",
                        json{{"path", path_to_string(target.parent_path())}, {"reason", ec.message()}});
        // Drops what an interrupted run left behind, so the file is created anew with owner-only
        // mode. A missing file is no error, and ec is ignored.
        fs::remove(temp, ec);
        auto got = download_to_file(client, *url, temp, "SINGBOX_BINARY_DOWNLOAD_URL_INVALID",
                                    "Invalid sing-box download URL", "SINGBOX_BINARY_DOWNLOAD_HTTP_ERROR",
                                    "Failed to download sing-box binary", /*require_https=*/true);
        if (!got) {
            // ec is reused for clean-up; the error returned is the one from the download.
            fs::remove(temp, ec);
            return std::unexpected(got.error());
        }
        // Nothing is installed or made executable before the digest matches.
        if (auto verified = verify_engine_executable(temp); !verified) {
            fs::remove(temp, ec);
            std::string reason = verified.error().details ? verified.error().details->value("reason", "") : "";
            return fail("SINGBOX_BINARY_DOWNLOAD_FAILED", "Downloaded sing-box binary failed its integrity check",
                        json{{"url", *url}, {"reason", reason}});
        }
        fs::remove(target, ec);
        fs::rename(temp, target, ec);
        if (ec) {
            // A second error code, so the clean-up cannot overwrite the rename's error before it
            // is reported below.
            std::error_code ignored;
            fs::remove(temp, ignored);
            return fail("SINGBOX_BINARY_DOWNLOAD_FAILED", "Failed to install downloaded sing-box binary",
                        json{{"path", path_to_string(target)}, {"reason", ec.message()}});
        }
        struct stat st{};
        if (::stat(target.c_str(), &st) != 0)
            return fail("SINGBOX_BINARY_DOWNLOAD_FAILED", "Failed to inspect downloaded sing-box binary",
                        json{{"path", path_to_string(target)}, {"reason", errno_text(errno)}});
        // The rename carried over the 0600 mode of the temporary file, so execute permission has
        // to be added here.
        if (::chmod(target.c_str(), 0755) != 0)
            return fail("SINGBOX_BINARY_DOWNLOAD_FAILED", "Failed to make sing-box binary executable",
                        json{{"path", path_to_string(target)}, {"reason", errno_text(errno)}});
        return target;
    });
    co_return outcome;
}

Task<Result<fs::path>> ensure_runtime_binary_ready(App& app) {
    const std::string platform_key = resource_settings().platform_key;
    auto target = runtime_binary_path(app, platform_key);
    if (!target) co_return std::unexpected(target.error());

    // Installed and shipped copies are both checked against the build's digest;
    // a copy that does not match is replaced, never used.
    auto local = co_await app.blocking([&]() -> std::optional<fs::path> {
        if (binary_accessible(*target)) {
            auto ok = verify_engine_executable(*target);
            if (ok) return *target;
            spdlog::warn("[sing-box] Installed sing-box binary rejected: {}", to_debug_string(ok.error()));
        }
        auto shipped = shipped_binary_path(app, platform_key);
        std::error_code ec;
        if (!shipped || !fs::exists(*shipped, ec)) return std::nullopt;
        ec = files::create_private_directories(target->parent_path());
        // copy_file without options refuses to overwrite, so a rejected installed copy must be
        // removed first. ec is reset by each call, and the one tested below is the copy's.
        fs::remove(*target, ec);
        fs::copy_file(*shipped, *target, ec);
        if (ec) return std::nullopt;
        (void)::chmod(target->c_str(), 0755);
        // The chmod result is discarded, so this check decides whether the copy can be used.
        if (!binary_accessible(*target)) return std::nullopt;
        if (auto ok = verify_engine_executable(*target); !ok) {
            spdlog::warn("[sing-box] Shipped sing-box binary rejected: {}", to_debug_string(ok.error()));
            // The copy already sits at the installed path, so it is taken away again when its
            // digest is wrong.
            fs::remove(*target, ec);
            return std::nullopt;
        }
        return *target;
    });
    if (local) co_return *local;

    const std::string prefix = trim(resource_settings().download_prefix);
    if (prefix.empty()) co_return fail("SINGBOX_DOWNLOAD_PREFIX_MISSING", "sing-box download prefix is not configured");
    // Refuse before any request or status change when this build could not verify the result.
    if (auto expected = expected_engine_sha256(); !expected) co_return std::unexpected(expected.error());

    if (auto st = set_download_status(app, true); !st) co_return std::unexpected(st.error());
    // The outcome is held rather than returned at once, so that the flag is lowered after a failed
    // download as well as after a good one. If lowering it fails, that error is returned in place
    // of the outcome.
    auto outcome = co_await download_runtime_binary(app, *app.state().http_client, prefix, platform_key, *target);
    if (auto st = set_download_status(app, false); !st) co_return std::unexpected(st.error());
    co_return outcome;
}

}  // namespace ravu2::singbox
