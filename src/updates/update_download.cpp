// g++ 12 reports a false mismatched-new-delete on asio coroutine frames.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "updates/update_download.hpp"

#include <spdlog/spdlog.h>

#include "core/text.hpp"

#include "http/json_request.hpp"
#include "updates/version_control.hpp"

namespace ravu2::updates {
namespace {

// One address to try, with the digest the version document published for it.
struct Source {
    std::string url;
    // Stays with its own address, because the main and the backup package may have different
    // digests.
    std::optional<std::string> sha256;
};

// Everything one run needs, held by value except app, which must outlive the coroutine. The cancel
// flag is shared with the slot in the application state, so a later call can stop this run.
struct UpdateTask {
    App* app = nullptr;
    std::vector<Source> sources;
    std::shared_ptr<std::atomic<bool>> cancel;
    std::uint64_t generation = 0;
    std::uint64_t task_id = 0;
    UpdateTaskLimits limits;
};

// A JSON integer that fits u64; fractions, negatives and texts are not.
std::optional<std::uint64_t> task_id_of(const json& payload) {
    auto it = payload.find("taskId");
    if (it == payload.end()) return std::nullopt;
    if (it->is_number_unsigned()) return it->get<std::uint64_t>();
    // Catches non-negative values stored as signed, such as a json built from a C++ int 7; parsed
    // text normally yields the unsigned kind handled above.
    if (it->is_number_integer() && it->get<std::int64_t>() >= 0) return static_cast<std::uint64_t>(it->get<std::int64_t>());
    return std::nullopt;
}

// The normalised address when it is https and the last version document named it.
Result<Source> published_source(const std::string& text) {
    // The prefix test, the lookup and the download all use the address that validation returns,
    // not the caller's text.
    auto url = http::validate_http_url(text);
    if (!url) return fail("VALIDATION_ERROR", "invalid downloadUrl");
    if (!url->starts_with("https://")) return fail("VALIDATION_ERROR", "downloadUrl must be an https address");
    auto published = published_package(*url);
    if (!published)
        return fail("VALIDATION_ERROR", "downloadUrl was not named by the latest version information");
    return Source{*url, published->sha256};
}

// A task is out of date when it was cancelled or when a later start raised the generation, for
// example to 6 while this task holds 5.
bool superseded(App& app, const UpdateTask& task) {
    return task.cancel->load() || app.state().update_generation.load() != task.generation;
}

// A hand-over error takes precedence in the reason text, while wasCanceled still reports the flag.
// A newer start sets the old flag too, so a replaced task reports itself as canceled.
void report_failure(App& app, const UpdateTask& task, const std::optional<std::string>& hand_over_error) {
    const bool canceled = task.cancel->load();
    const std::string reason = hand_over_error ? *hand_over_error
                               : canceled      ? std::string("Download canceled")
                                               : std::string("All download sources failed");
    app.emit(kFailedEvent, json{{"reason", reason}, {"taskId", task.task_id}, {"wasCanceled", canceled}});
}

// Spawned on its own, so the update task can finish while the delay runs.
Task<void> post_install_exit(App& app, std::chrono::milliseconds delay) {
    co_await sleep_for(delay);
    app.request_exit(0);
}

Task<void> run_update_task(UpdateTask task) {
    App& app = *task.app;
    std::optional<DownloadedInstaller> package;
    std::optional<std::string> published;
    // Sources are tried in order until one delivers a package, so the backup is used only after
    // the main address failed.
    for (std::size_t place = 0; place < task.sources.size() && !package; ++place) {
        // Without this test a cancelled first download would move on to the backup.
        if (task.cancel->load()) break;
        const Source& source = task.sources[place];
        // The first address gets the shorter wait for a response, 5 seconds by default, and later
        // ones 15.
        DownloadLimits limits{place == 0 ? task.limits.first_response : task.limits.later_response, task.limits.stall};
        auto got = co_await perform_single_update_download(app, limits, source.url, task.cancel, task.generation,
                                                           task.task_id);
        if (!got) {
            spdlog::warn("[update] Download failed from URL {}: {}", source.url, to_debug_string(got.error()));
            continue;
        }
        package = std::move(*got);
        // Taken from the source that delivered, so a backup package is checked against the
        // backup's digest.
        published = source.sha256;
    }
    if (!package || superseded(app, task)) {
        report_failure(app, task, std::nullopt);
        co_return;
    }
    {
        // A start or cancel may have run while this task waited for the lock, so the state is
        // tested again under it. Setting the launch flag under the same lock makes a later start
        // see it and refuse.
        auto guard = co_await app.state().update_download_lock.acquire();
        if (superseded(app, task)) {
            guard.release();
            report_failure(app, task, std::nullopt);
            co_return;
        }
        app.state().installer_launch_in_progress.store(true);
        // Complete means downloaded: the digest check and the installation follow, so a failed
        // event for the same taskId can still come.
        app.emit(kCompleteEvent, json{{"path", path_to_string(package->path)}, {"taskId", task.task_id}});
    }
    // Named first: g++ 12 destroys a temporary inside a co_await expression twice.
    const PackageDigests digests{published, package->sha256};
    auto handed = co_await launch_linux_installer(app, package->path, digests, task.limits.hand_over);
    if (!handed) {
        spdlog::error("[update] Failed to launch Linux installer: {}", handed.error());
        // Cleared on failure, or each later start would be refused.
        app.state().installer_launch_in_progress.store(false);
        report_failure(app, task, handed.error());
        co_return;
    }
    if (*handed == HandOver::HandedToDesktop) {
        // The application stays alive here, so the flag is cleared to let another update start.
        app.state().installer_launch_in_progress.store(false);
        app.emit(kHandedOffEvent, json{{"taskId", task.task_id}});
        spdlog::info("[update] Installer handed to the desktop; staying alive so the user can complete it");
        co_return;
    }
    // Installed: the flag stays set until the application ends.
    if (!superseded(app, task)) app.executor().spawn(post_install_exit(app, task.limits.exit_delay));
}

}  // namespace

// The lock covers the launch check, the new generation and the exchange of the cancel flag, so
// neither a cancel nor a launching task sees them half done. Everything that can be refused is
// checked before the state changes, so a bad request leaves a running download alone.
Task<Result<json>> start_update_download(App& app, json payload, UpdateTaskLimits limits) {
    auto& state = app.state();
    auto guard = co_await state.update_download_lock.acquire();
    if (state.installer_launch_in_progress.load())
        co_return fail("UPDATE_DOWNLOAD_IN_PROGRESS", "An installer is already being launched");
    if (!payload.is_object()) co_return fail("VALIDATION_ERROR", "payload must be an object");
    auto url_it = payload.find("downloadUrl");
    if (url_it == payload.end() || !url_it->is_string()) co_return fail("VALIDATION_ERROR", "downloadUrl is required");
    std::optional<std::string> backup_text;
    if (auto b = payload.find("backupUrl"); b != payload.end() && b->is_string()) backup_text = b->get<std::string>();
    const auto task_id = task_id_of(payload);
    if (!task_id) co_return fail("VALIDATION_ERROR", "taskId is required");
    auto primary = published_source(url_it->get<std::string>());
    if (!primary) co_return std::unexpected(primary.error());

    UpdateTask task;
    task.app = &app;
    task.sources.push_back(std::move(*primary));
    // An unusable backup is only logged, whereas an unusable main address fails the call.
    if (backup_text) {
        if (auto backup = published_source(*backup_text)) task.sources.push_back(std::move(*backup));
        else spdlog::warn("[update] Backup address dropped: {}", backup.error().message);
    }
    // fetch_add returns the old value, so the 1 gives this task the number now stored: 4 becomes 5
    // and the task holds 5.
    task.generation = state.update_generation.fetch_add(1) + 1;
    state.update_task_id.store(*task_id);
    task.cancel = std::make_shared<std::atomic<bool>>(false);
    // The previous task's flag is set before the slot is replaced, as the slot is the way to reach
    // it. Each task has its own flag, so stopping the old one leaves the new one untouched.
    state.update_download.with([&](std::shared_ptr<std::atomic<bool>>& slot) {
        if (slot) slot->store(true);
        slot = task.cancel;
    });
    task.task_id = *task_id;
    task.limits = limits;
    // Last, because the task is moved away and must be complete by then.
    app.executor().spawn(run_update_task(std::move(task)));
    co_return json{{"ok", true}, {"taskId", *task_id}};
}

// Only sets a flag; the running task notices it later and sends the failed event itself.
Task<Result<json>> cancel_update_download(App& app, json payload) {
    auto& state = app.state();
    auto guard = co_await state.update_download_lock.acquire();
    std::optional<std::uint64_t> asked;
    if (payload.is_object()) asked = task_id_of(payload);
    // Without a usable taskId the current task is cancelled. An id of 7 while 8 is current changes
    // nothing, so a late cancel cannot stop a newer download, and the answer is still ok.
    if (!asked || *asked == state.update_task_id.load()) {
        state.update_download.with([](std::shared_ptr<std::atomic<bool>>& slot) {
            if (slot) slot->store(true);
            slot.reset();
        });
    }
    co_return json{{"ok", true}};
}

}  // namespace ravu2::updates
