#pragma once
// Discord Rich Presence: one worker thread per application id that connects
// to the local Discord application, sends each new activity once, keeps
// trying while Discord is closed and ends on "discord:stop". The commands only
// hand their wish to the worker and never wait for Discord.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <variant>

#include "app/app.hpp"
#include "presence_ipc/discord_ipc.hpp"

namespace ravu2::discord_presence {

struct SetActivity {
    std::string activity_json;
};
struct Stop {};
using DiscordCommand = std::variant<SetActivity, Stop>;

// An unbounded first-in-first-out channel with one receiver.
class CommandChannel {
public:
    // False when the receiver has gone.
    bool send(DiscordCommand command);
    struct Timeout {};
    struct Closed {};  // no sender any more
    using Received = std::variant<DiscordCommand, Timeout, Closed>;
    // Waits for the next command; up to `limit` when given.
    Received receive(std::optional<std::chrono::milliseconds> limit);
    void sender_gone();
    void receiver_gone();
    // Commands sent and not yet taken by the worker.
    std::size_t queued();

private:
    std::mutex mutex_;
    std::condition_variable cv_;
    std::deque<DiscordCommand> queue_;
    bool sender_alive_ = true;
    bool receiver_alive_ = true;
};

// The sender side kept in BridgeState::presence_sender; when the last copy
// goes, the worker sees a channel without senders and ends.
struct CommandSender {
    explicit CommandSender(std::shared_ptr<CommandChannel> c) : channel(std::move(c)) {}
    ~CommandSender() { channel->sender_gone(); }
    CommandSender(const CommandSender&) = delete;
    CommandSender& operator=(const CommandSender&) = delete;
    std::shared_ptr<CommandChannel> channel;
};

// The worker thread's handle kept in BridgeState::presence_thread.
struct WorkerThread {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> finished = std::make_shared<std::atomic<bool>>(false);
    ~WorkerThread() {
        if (thread.joinable()) thread.detach();
    }
};

// While Discord cannot be reached the worker tries again after this long,
// or at once when a new activity arrives.
inline constexpr std::chrono::seconds kReconnectInterval{3};

Status sync_presence(BridgeState& state, const std::string& application_id, const std::string& activity_json);
Status stop_presence(BridgeState& state);
// The worker's body; returns when it ends.
void run_presence_loop(std::string application_id, std::shared_ptr<CommandChannel> receiver);
// Reads the activity text and sends it; a reading error counts as a send failure.
presence_ipc::IpcResult send_activity(presence_ipc::DiscordIpc& client, const std::string& activity_json);

}  // namespace ravu2::discord_presence
