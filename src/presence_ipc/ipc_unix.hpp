#pragma once
// The Unix socket client of the Discord IPC. The socket is searched in the
// runtime folder (XDG_RUNTIME_DIR, else TMPDIR, TMP, TEMP), in its Flatpak and
// Snap sub-folders, as discord-ipc-0 to discord-ipc-9. Only absolute paths are
// tried, and a socket is used only when the file and the listening process
// both belong to our user.

#include <optional>
#include <string>
#include <vector>

#include "presence_ipc/discord_ipc.hpp"

namespace ravu2::presence_ipc {

// The Discord client's Flatpak folder below the runtime folder.
inline constexpr std::string_view kFlatpakFolder = "app/com.discordapp.Discord/";

// The base folder of the search as the environment gives it now ("" when none).
std::string socket_base_dir();
// The forty candidate paths in search order (relative ones included).
std::vector<std::string> socket_candidates();

class DiscordIpcClient final : public DiscordIpc {
public:
    explicit DiscordIpcClient(std::string client_id) : client_id_(std::move(client_id)) {}
    ~DiscordIpcClient() override;
    DiscordIpcClient(const DiscordIpcClient&) = delete;
    DiscordIpcClient& operator=(const DiscordIpcClient&) = delete;

    IpcResult connect_ipc() override;
    IpcResult write(std::span<const std::uint8_t> bytes) override;
    IpcResult read(std::span<std::uint8_t> buffer) override;
    // The close frame (errors ignored), then shutdown in both directions.
    IpcResult close() override;

protected:
    const std::string& client_id() const override { return client_id_; }

private:
    std::string client_id_;
    std::optional<int> socket_;
};

}  // namespace ravu2::presence_ipc
