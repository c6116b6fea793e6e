#pragma once
// The Discord IPC conversation: handshake with the application id, the
// SET_ACTIVITY command and the close frame, over four primitives a platform
// client provides (find and connect the socket, write, read, close).

#include <chrono>
#include <cstdint>
#include <expected>
#include <span>
#include <string>

#include <nlohmann/json.hpp>

#include "presence_ipc/activity.hpp"

namespace ravu2::presence_ipc {

using IpcResult = std::expected<void, std::string>;

inline constexpr std::uint32_t kOpHandshake = 0;
inline constexpr std::uint32_t kOpFrame = 1;
inline constexpr std::uint32_t kOpClose = 2;
// No frame body is larger: a bigger announced length is refused unread.
inline constexpr std::uint32_t kMaxFrameBody = 64 * 1024;
// Every read and write gives up after this long (the peer is silent or stuck).
inline constexpr std::chrono::seconds kSocketTimeout{5};

class DiscordIpc {
public:
    virtual ~DiscordIpc() = default;

    virtual IpcResult connect_ipc() = 0;
    virtual IpcResult write(std::span<const std::uint8_t> bytes) = 0;
    virtual IpcResult read(std::span<std::uint8_t> buffer) = 0;
    virtual IpcResult close() = 0;

    // connect_ipc, then the handshake {"client_id", "v": 1} and its answer
    // (any well-formed JSON answer counts).
    IpcResult connect();
    // One frame: header, then the compact JSON body.
    IpcResult send(const nlohmann::json& payload, std::uint8_t opcode);
    // {"args": {"activity", "pid"}, "cmd": "SET_ACTIVITY", "nonce": UUID v4}; no answer is read.
    IpcResult set_activity(const Activity& activity);

protected:
    virtual const std::string& client_id() const = 0;
};

}  // namespace ravu2::presence_ipc
