/*
 * Keeps one background worker that passes activity texts to Discord. sync_presence starts the
 * worker when none is usable and posts a SetActivity, while stop_presence posts a Stop; both
 * return without waiting for delivery. The two sides share a CommandChannel, whose mutex guards
 * the queue and the two alive flags. run_presence_loop is the receiver and alternates between a
 * connect phase and a connected phase until it meets Stop or a channel without senders.
 */
#include "discord_presence/discord_presence.hpp"

#include <spdlog/spdlog.h>

#include "presence_ipc/ipc_unix.hpp"

namespace ravu2::discord_presence {
namespace {

AppError state_lock_error() {
    return app_error("DISCORD_PRESENCE_STATE_LOCK_FAILED", "Failed to access Discord presence state");
}

// An existing but finished thread counts as missing, because nothing would read its channel any
// more.
bool needs_new_worker(const std::shared_ptr<WorkerThread>& thread, const std::shared_ptr<CommandSender>& sender) {
    return !thread || thread->finished->load() || !sender;
}

// The flag is raised only after the loop has returned. It is shared rather than owned by
// WorkerThread, so a detached worker can still write it after its handle is gone.
void worker_main(std::string application_id, std::shared_ptr<CommandChannel> receiver,
                 std::shared_ptr<std::atomic<bool>> finished) {
    run_presence_loop(std::move(application_id), std::move(receiver));
    finished->store(true);
}

}  // namespace

// A command is queued only while the receiver lives, checked under the same lock that
// receiver_gone takes, so nothing lands in the queue after it was cleared.
bool CommandChannel::send(DiscordCommand command) {
    {
        std::lock_guard lock(mutex_);
        if (!receiver_alive_) return false;
        queue_.push_back(std::move(command));
    }
    cv_.notify_one();
    return true;
}

CommandChannel::Received CommandChannel::receive(std::optional<std::chrono::milliseconds> limit) {
    std::unique_lock lock(mutex_);
    auto ready = [this] { return !queue_.empty() || !sender_alive_; };
    if (limit) {
        // The predicate covers spurious wakeups, and a command that arrived before the wait is
        // seen at once.
        if (!cv_.wait_for(lock, *limit, ready)) return Timeout{};
    } else {
        cv_.wait(lock, ready);
    }
    // The queue is looked at before the sender flag matters: commands sent before the last sender
    // went are still delivered, and Closed comes only once the queue is empty.
    if (queue_.empty()) return Closed{};
    DiscordCommand next = std::move(queue_.front());
    queue_.pop_front();
    return next;
}

std::size_t CommandChannel::queued() {
    std::lock_guard lock(mutex_);
    return queue_.size();
}

void CommandChannel::sender_gone() {
    {
        std::lock_guard lock(mutex_);
        sender_alive_ = false;
    }
    // Wakes a worker blocked without a limit, which would otherwise never learn that its channel
    // has closed.
    cv_.notify_all();
}

void CommandChannel::receiver_gone() {
    std::lock_guard lock(mutex_);
    receiver_alive_ = false;
    queue_.clear();
}

Status sync_presence(BridgeState& state, const std::string& application_id, const std::string& activity_json) {
    std::shared_ptr<CommandSender> sender;
    std::optional<AppError> failure;
    // The thread slot is taken first and the sender slot inside it, so the check and the
    // replacement of both happen as one step. Other code needing both must keep this order.
    const bool thread_ok = state.presence_thread.with([&](std::shared_ptr<WorkerThread>& thread) {
        const bool sender_ok = state.presence_sender.with([&](std::shared_ptr<CommandSender>& stored) {
            if (needs_new_worker(thread, stored)) {
                auto channel = std::make_shared<CommandChannel>();
                auto worker = std::make_shared<WorkerThread>();
                try {
                    worker->thread = std::thread(worker_main, application_id, channel, worker->finished);
                } catch (const std::system_error& e) {
                    failure = app_error("DISCORD_PRESENCE_START_FAILED", "Failed to start Discord presence worker",
                                        json{{"reason", e.what()}});
                    // Both slots are still untouched here, so a failed start leaves the earlier
                    // state in place.
                    return;
                }
                thread = std::move(worker);
                // Replacing the stored sender drops the slot's hold on the old one; once its last
                // copy goes, the old channel reports Closed to its worker.
                stored = std::make_shared<CommandSender>(std::move(channel));
            }
            sender = stored;
        });
        if (!sender_ok) failure = state_lock_error();
    });
    if (!thread_ok) return std::unexpected(state_lock_error());
    if (failure) return std::unexpected(*failure);
    (void)sender->channel->send(SetActivity{activity_json});
    return {};
}

// With no sender stored there is nothing to stop, and that counts as success.
Status stop_presence(BridgeState& state) {
    auto sender = state.presence_sender.get();
    if (!sender) return std::unexpected(state_lock_error());
    if (*sender) (void)(*sender)->channel->send(Stop{});
    return {};
}

presence_ipc::IpcResult send_activity(presence_ipc::DiscordIpc& client, const std::string& activity_json) {
    auto activity = presence_ipc::read_activity(activity_json);
    if (!activity) return std::unexpected(activity.error());
    return client.set_activity(*activity);
}

void run_presence_loop(std::string application_id, std::shared_ptr<CommandChannel> receiver) {
    presence_ipc::DiscordIpcClient client(application_id);
    std::optional<std::string> pending;
    std::optional<std::string> last_sent;
    // Every way out of the loop goes through this, so later sends return false instead of piling
    // up unread.
    const auto end = [&] { receiver->receiver_gone(); };

    for (;;) {
        // Connect phase: retry every interval, sooner when a new activity arrives.
        while (!client.connect()) {
            auto got = receiver->receive(std::chrono::duration_cast<std::chrono::milliseconds>(kReconnectInterval));
            if (std::holds_alternative<CommandChannel::Timeout>(got)) continue;
            if (std::holds_alternative<CommandChannel::Closed>(got)) return end();
            auto& command = std::get<DiscordCommand>(got);
            if (std::holds_alternative<Stop>(command)) return end();
            // Only the newest text is kept: if A and then B arrive while Discord is closed, just B
            // is sent after connecting.
            pending = std::move(std::get<SetActivity>(command).activity_json);
        }
        if (pending) {
            if (send_activity(client, *pending)) last_sent = std::move(pending);
            // Moving out of an optional leaves it holding a value, so it has to be emptied
            // explicitly.
            pending.reset();
        }
        // Connected phase.
        for (;;) {
            auto got = receiver->receive(std::nullopt);
            if (std::holds_alternative<CommandChannel::Closed>(got)) {
                (void)client.close();
                return end();
            }
            auto& command = std::get<DiscordCommand>(got);
            // Unlike a closed channel, an explicit stop first sends an empty JSON object over the
            // open connection, then closes it.
            if (std::holds_alternative<Stop>(command)) {
                (void)send_activity(client, "{}");
                (void)client.close();
                return end();
            }
            std::string text = std::move(std::get<SetActivity>(command).activity_json);
            // The comparison is on the raw text, so the same activity with different spacing is
            // sent again.
            if (last_sent && *last_sent == text) continue;
            if (auto sent = send_activity(client, text); !sent) {
                spdlog::warn("[discord-presence] Failed to set activity: {}", sent.error());
                // The failed text becomes pending and the break leads back to the connect phase.
                // Forgetting last_sent keeps an older text from being skipped as a duplicate on
                // the new connection.
                last_sent.reset();
                pending = std::move(text);
                break;
            }
            last_sent = std::move(text);
        }
    }
}

}  // namespace ravu2::discord_presence
