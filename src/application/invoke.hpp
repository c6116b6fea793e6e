#pragma once
// The one application command `ipc_invoke`: reading its argument and the
// envelope answered to the page.

#include <expected>
#include <string>
#include <string_view>

#include "commands/router.hpp"

namespace ravu2 {

inline constexpr std::string_view kInvokeCommand = "ipc_invoke";

// Reads the request from the invoke's argument object {"request": ...}.
// The request is an object {"channel": text, "payload": any} (payload null when
// left out; other members ignored; a member named twice is an error) or an array
// [channel] / [channel, payload]. On failure the text is the shell's rejection
// of the call, naming the argument, the command and the reader's complaint.
std::expected<commands::IpcInvokeRequest, std::string> read_invoke_request(std::string_view args_json);

// Answers one routed request: the compact envelope text {"ok","data","error"}.
Task<std::string> ipc_invoke(App& app, const commands::Router& router, std::string window,
                             commands::IpcInvokeRequest request);

}  // namespace ravu2
