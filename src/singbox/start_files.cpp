/*
 * Prepares one engine start as a chain of steps, any of which can end it with an error. The
 * templates and the executable are made ready side by side, then the WARP account if the chain
 * mode asks for it; after that the configuration is rendered, sealed into the cache directory and
 * handed back with its paths. The cache file name links start and sign-out: a start writes under
 * it, and sign-out finds the copies again by its prefix and ending.
 */
#include "singbox/start_files.hpp"

#include <cerrno>
#include <cstring>
#include <mutex>

#include <fcntl.h>
#include <asio/experimental/deferred.hpp>
#include <asio/experimental/parallel_group.hpp>
#include <spdlog/spdlog.h>
#include <sys/stat.h>
#include <unistd.h>

#include "crypto/crypto.hpp"
#include "singbox/download.hpp"
#include "singbox/lan_guard.hpp"
#include "singbox/region_templates.hpp"
#include "singbox/resources.hpp"
#include "core/atomic_file.hpp"
#include "core/text.hpp"
#include "warp/warp_account.hpp"
#include "store/store_key.hpp"

namespace ravu2::singbox {
namespace fs = std::filesystem;

namespace {

AppError config_read_error(const fs::path& path, const std::string& reason) {
    return app_error("SINGBOX_CONFIG_READ_FAILED", "Failed to read sing-box config file",
                     json{{"path", path_to_string(path)}, {"reason", reason}});
}

AppError config_not_found_error() {
    return app_error("SINGBOX_CONFIG_NOT_FOUND", "Missing sing-box runtime config and no login cache available");
}

}  // namespace

// With sid 42, region "iran", ad blocking "on" and privacy "off" the name is
// runtime-sid-42-iran-on-off-v2.json. remove_cached_runtime_configs matches the "runtime-sid-"
// start and the ".json" end, so a change to either here must be made there too, or sign-out leaves
// copies behind.
std::string runtime_cache_file_name(const std::optional<std::int64_t>& sid, const std::string& region,
                                    const std::string& ad_block_state, const std::string& privacy_state) {
    const std::string sid_text = sid ? std::to_string(*sid) : "unknown";
    return "runtime-sid-" + sid_text + "-" + region + "-" + ad_block_state + "-" + privacy_state + "-v2.json";
}

Result<std::string> read_sealed_config_copy(App& app, const fs::path& file) {
    auto got = files::read_whole_file(file);
    // A missing file is reported as a read failure like any other.
    if (!got.bytes) return std::unexpected(config_read_error(file, got.error));
    auto plain = store::open(app, *got.bytes);
    if (!plain) return std::unexpected(config_read_error(file, "the copy is not sealed for this installation"));
    return *plain;
}

Result<bool> write_sealed_config_copy(App& app, const fs::path& file, const std::string& config_text) {
    // Skip the write when the existing copy opens to the same text, so an
    // unchanged start leaves the file (and its modification time) alone.
    auto existing = files::read_whole_file(file);
    if (existing.bytes) {
        auto plain = store::open(app, *existing.bytes);
        // The comparison is made on the opened text. A copy that does not open, or opens to other
        // text, falls through and is replaced.
        if (plain && *plain == config_text) return false;
    } else if (!existing.missing) {
        // A file that exists but cannot be read stops the write, while a missing one is the normal
        // first run and goes on.
        return std::unexpected(config_read_error(file, existing.error));
    }
    const fs::path dir = file.parent_path();
    std::error_code ec = files::create_private_directories(dir);
    if (ec)
        return fail("SINGBOX_CONFIG_WRITE_FAILED", "Failed to prepare sing-box config cache directory",
                    json{{"path", path_to_string(dir)}, {"reason", ec.message()}});
    auto sealed = store::seal(app, config_text);
    if (!sealed)
        return fail("SINGBOX_CONFIG_WRITE_FAILED", "Failed to write sing-box config cache",
                    json{{"path", path_to_string(file)}, {"reason", sealed.error().message}});
    // Created owner-only from the start and swapped in by a rename.
    if (auto err = files::atomic_replace(file, *sealed, 0600))
        return fail("SINGBOX_CONFIG_WRITE_FAILED", "Failed to write sing-box config cache",
                    json{{"path", path_to_string(file)}, {"reason", *err}});
    return true;
}

Status remove_cached_runtime_configs(App& app) {
    auto dir = runtime_cache_dir(app);
    if (!dir) return std::unexpected(dir.error());
    std::error_code ec;
    fs::directory_iterator it(*dir, ec);
    if (ec) {
        // No directory means no copies to remove, which counts as success.
        if (ec == std::errc::no_such_file_or_directory) return {};
        return fail("SINGBOX_CONFIG_WRITE_FAILED", "Failed to remove sing-box config cache",
                    json{{"path", path_to_string(*dir)}, {"reason", ec.message()}});
    }
    // The first failure is kept for the caller and the loop goes on, so one file that cannot be
    // removed does not keep the rest from being deleted.
    std::optional<AppError> first_error;
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec) break;
        const std::string name = it->path().filename().string();
        if (!name.starts_with("runtime-sid-") || !name.ends_with(".json")) continue;
        std::error_code rm;
        fs::remove(it->path(), rm);
        if (rm && !first_error)
            first_error = app_error("SINGBOX_CONFIG_WRITE_FAILED", "Failed to remove sing-box config cache",
                                    json{{"path", path_to_string(it->path())}, {"reason", rm.message()}});
    }
    if (first_error) return std::unexpected(*first_error);
    return {};
}

Task<Status> ensure_warp_account_ready(App& app) {
    auto data = app.dir(AppDir::Data);
    if (!data)
        co_return fail("WARP_ACCOUNT_PATH_UNAVAILABLE", "Failed to locate the application data directory for Cloudflare WARP.",
                       json{{"reason", "unknown path"}});
    auto account = co_await warp::get_or_register_warp_account(app, *data);
    if (!account) co_return std::unexpected(account.error());
    co_return Status{};
}

// GCC 12 misreads asio's recycling frame allocator in this coroutine as a
// mismatched new/delete pair; the allocation and release do match.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
Task<Result<RuntimeStartFiles>> prepare_runtime_start_files(App& app, json login_data, settings::Settings settings,
                                                            UserSelection selection) {
    // Both readiness steps run to completion; neither cancels the other.
    auto ex = co_await asio::this_coro::executor;
    // The group yields the completion order, then an exception pointer and a result for each task
    // in the order they were passed in, so e1 belongs to the templates and e2 to the executable.
    auto [order, e1, templates, e2, binary] =
        co_await asio::experimental::make_parallel_group(asio::co_spawn(ex, ensure_templates_ready(app), asio::experimental::deferred),
                                                         asio::co_spawn(ex, ensure_runtime_binary_ready(app), asio::experimental::deferred))
            .async_wait(asio::experimental::wait_for_all(), asio::use_awaitable);
    (void)order;
    // Exceptions come first because the result beside one holds no real outcome. If both steps
    // return errors, the templates' error is the one reported.
    if (e1) std::rethrow_exception(e1);
    if (e2) std::rethrow_exception(e2);
    if (!templates) co_return std::unexpected(templates.error());
    if (!binary) co_return std::unexpected(binary.error());

    // Blanks around the mode are ignored. A failure here ends the start before a configuration is
    // rendered or a copy written.
    if (trim(settings.proxy_chain_mode) == "warp") {
        if (auto warp = co_await ensure_warp_account_ready(app); !warp) co_return std::unexpected(warp.error());
    }

    // The lambda borrows locals by reference, which holds because the coroutine stays suspended,
    // with its frame alive, until the call is done.
    auto rendered = co_await app.blocking([&] { return render_runtime_config(app, login_data, settings, selection); });
    if (!rendered) co_return std::unexpected(rendered.error());
    // There are two layers: an outer error means rendering failed, an empty inner value means the
    // login data had no usable package.
    if (!rendered->has_value()) co_return std::unexpected(config_not_found_error());
    RenderedRuntimeConfig& r = **rendered;

    auto cache_dir = runtime_cache_dir(app);
    if (!cache_dir) co_return std::unexpected(cache_dir.error());
    const fs::path cache_file = *cache_dir / runtime_cache_file_name(r.product_sid, r.region, r.ad_block_state, r.privacy_state);
    auto config_path = runtime_config_path(app);
    if (!config_path) co_return std::unexpected(config_path.error());

    // The returned bool is not used, since an unchanged copy is as good as a new one.
    auto written = co_await app.blocking([&] { return write_sealed_config_copy(app, cache_file, r.config_text); });
    if (!written) co_return std::unexpected(written.error());
    // The LAN sharing guard's rule set: the engine refuses to start without it.
    if (settings.allow_lan) {
        auto data = app.dir(AppDir::Data);
        if (!data) co_return fail("SINGBOX_CONFIG_WRITE_FAILED", "Failed to write sing-box LAN address list", json{{"reason", "unknown path"}});
        const fs::path own = own_address_rule_set_path(*data);
        // Addresses are listed inside the call, so each start with LAN sharing uses those present
        // at that moment.
        auto listed = co_await app.blocking(
            [&] { return write_own_address_rule_set(own, local_interface_addresses(), new_own_address_marker()); });
        if (!listed)
            co_return fail("SINGBOX_CONFIG_WRITE_FAILED", "Failed to write sing-box LAN address list",
                           json{{"path", path_to_string(own)}, {"reason", listed.error()}});
    }
    // A skipped write leaves an existing copy's mode as it was, so the restriction is applied here
    // in both cases.
    restrict_file_permissions(cache_file);
    restrict_file_permissions(*config_path);

    spdlog::info("[sing-box] Generated runtime config: path={} mode={} node={}", path_to_string(*config_path),
                 r.routing_mode_key, r.node_tag);

    RuntimeStartFiles out;
    // Moves the whole base part, so fields added to RenderedRuntimeConfig come along without a
    // change here. r refers to the moved-from object and must not be read afterwards.
    static_cast<RenderedRuntimeConfig&>(out) = std::move(r);
    out.binary_path = *binary;
    out.config_path = *config_path;
    out.cache_path = cache_file;
    co_return out;
}
#pragma GCC diagnostic pop

}  // namespace ravu2::singbox
