/*
 * Carries one presence session over the byte primitives of the platform client: connect() opens
 * the socket and completes the handshake, after which set_activity() can push records. Outgoing
 * JSON goes through send(), which writes a header and then the body. The first failure ends a call
 * and its error text is returned unchanged.
 */
#include "presence_ipc/discord_ipc.hpp"

#include "core/ids.hpp"
#include "core/json_strict.hpp"

#include <unistd.h>


#include <cstdlib>
#include <vector>

#include "presence_ipc/pack_unpack.hpp"
#include "core/text.hpp"

namespace ravu2::presence_ipc {

IpcResult DiscordIpc::connect() {
    if (auto r = connect_ipc(); !r) return r;
    if (auto r = send(nlohmann::json{{"client_id", client_id()}, {"v", 1}}, kOpHandshake); !r) return r;
    std::array<std::uint8_t, 8> header{};
    if (auto r = read(header); !r) return r;
    auto unpacked = pack_unpack::unpack(header);
    if (!unpacked) return std::unexpected(unpacked.error());
    // The length comes from the peer, so it is checked before the buffer is allocated: 65536
    // passes, 65537 is refused.
    const std::uint32_t length = unpacked->second;
    if (length > kMaxFrameBody)
        return std::unexpected("frame of " + std::to_string(length) + " bytes exceeds the " +
                               std::to_string(kMaxFrameBody) + "-byte limit");
    std::vector<std::uint8_t> body(length, 0);
    if (auto r = read(body); !r) return r;
    std::string_view text(reinterpret_cast<const char*>(body.data()), body.size());
    if (!is_valid_utf8(text)) return std::unexpected(std::string("invalid utf-8 sequence in the handshake answer"));
    // Any well-formed answer will do.
    if (auto answer = parse_json_bounded(text); !answer) return std::unexpected(answer.error());
    return {};
}

IpcResult DiscordIpc::send(const nlohmann::json& payload, std::uint8_t opcode) {
    // With the replace handler, invalid UTF-8 in a string becomes U+FFFD; the default handler
    // would throw out of a function that reports errors by value. The size check must follow the
    // dump and precede the header, so that an oversized payload leaves the stream untouched.
    const std::string body = payload.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    if (body.size() > kMaxFrameBody)
        return std::unexpected("frame of " + std::to_string(body.size()) + " bytes exceeds the " +
                               std::to_string(kMaxFrameBody) + "-byte limit");
    const auto header = pack_unpack::pack(opcode, static_cast<std::uint32_t>(body.size()));
    if (auto r = write(header); !r) return r;
    return write(std::span(reinterpret_cast<const std::uint8_t*>(body.data()), body.size()));
}

IpcResult DiscordIpc::set_activity(const Activity& activity) {
    nlohmann::json payload{
        {"cmd", "SET_ACTIVITY"},
        {"args", {{"pid", static_cast<std::uint32_t>(::getpid())}, {"activity", write_activity(activity)}}},
        {"nonce", uuid_v4()},
    };
    return send(payload, kOpFrame);
}

}  // namespace ravu2::presence_ipc
