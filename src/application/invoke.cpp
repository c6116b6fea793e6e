/*
 * Turns the invoke's argument text into a channel and payload, and runs such a request through the
 * router to get the envelope text. Reading has two stages: a parser callback notes repeated
 * members while the text is parsed, because the finished JSON value no longer shows them, and then
 * the value's shape is checked. An unreadable request comes back as error text, with parser
 * exceptions converted on the way.
 */
#include "application/invoke.hpp"

#include <set>
#include <vector>

#include "commands/payloads.hpp"
#include "core/json_strict.hpp"

namespace ravu2 {
namespace {

std::string rejection(std::string_view complaint) {
    return "invalid args `request` for command `ipc_invoke`: " + std::string(complaint);
}

// Parses the argument text, noting a member that is read ("request",
// "channel", "payload") and occurs twice (nlohmann would keep the last one).
struct DuplicateCheck {
    // One frame per open object. Arrays push none, so `frames.back()` at a key event is the object
    // that key belongs to.
    struct Frame {
        bool checked = false;  // the argument object or the request object
        std::set<std::string> keys;
        std::string last_key;
    };
    std::vector<Frame> frames;
    // Counts arrays too, which `frames` cannot show: in {"request":[{"channel":"a"}]} the inner
    // object opens with two containers around it, so it is not taken for the request object.
    std::vector<bool> is_object;  // per open container
    std::optional<std::string> duplicate;
    bool duplicate_in_request = false;

    bool operator()(int depth, json::parse_event_t event, json& parsed) {
        switch (event) {
            case json::parse_event_t::object_start: {
                check_json_depth(depth);
                Frame f;
                if (frames.empty() && is_object.empty()) f.checked = true;  // the argument object
                else if (is_object.size() == 1 && is_object.back() && frames.size() == 1 &&
                         frames.back().last_key == "request")
                    f.checked = true;  // the request object
                frames.push_back(std::move(f));
                is_object.push_back(true);
                break;
            }
            case json::parse_event_t::array_start:
                check_json_depth(depth);
                is_object.push_back(false);
                break;
            case json::parse_event_t::object_end:
                frames.pop_back();
                is_object.pop_back();
                break;
            case json::parse_event_t::array_end: is_object.pop_back(); break;
            case json::parse_event_t::key: {
                Frame& f = frames.back();
                const auto& key = parsed.get_ref<const std::string&>();
                // Only the members that are read count: "request" in the argument
                // object, "channel" and "payload" in the request object.
                const bool read = frames.size() == 1 ? key == "request" : (key == "channel" || key == "payload");
                // In {"request":{"channel":"a","channel":"b"}} the second insert fails with two
                // frames open, so `duplicate` becomes "channel" and `duplicate_in_request` true.
                // Keys that are not read are never stored, so repeating them is no error.
                if (f.checked && read && !f.keys.insert(key).second && !duplicate) {
                    duplicate = key;
                    duplicate_in_request = frames.size() == 2;
                }
                // The key event comes before its value's start event, so this tells the next
                // object_start which member it opens.
                f.last_key = key;
                break;
            }
            case json::parse_event_t::value: break;
        }
        // True keeps the element; false would make the parser discard it from the result.
        return true;
    }
};

}  // namespace

std::expected<commands::IpcInvokeRequest, std::string> read_invoke_request(std::string_view args_json) {
    DuplicateCheck check;
    json args;
    try {
        // The parser takes its callback by value; `std::ref` makes it write to this `check`
        // instead of a copy whose findings would be lost.
        args = json::parse(args_json.begin(), args_json.end(), std::ref(check));
    } catch (const std::exception& e) {  // the parser's error, or nesting beyond the bound
        return std::unexpected(rejection(e.what()));
    }
    if (check.duplicate && !check.duplicate_in_request)
        return std::unexpected(rejection("duplicate key `" + *check.duplicate + "` in the argument object"));
    // Arguments that parse but are no object, such as [] or 5, get this same missing-key text.
    if (!args.is_object() || !args.contains("request"))
        return std::unexpected(std::string("command ipc_invoke missing required key request"));
    const json& r = args["request"];

    commands::IpcInvokeRequest request;
    if (r.is_object()) {
        if (check.duplicate) return std::unexpected(rejection("duplicate field `" + *check.duplicate + "`"));
        auto channel = r.find("channel");
        if (channel == r.end()) return std::unexpected(rejection("missing field `channel`"));
        if (!channel->is_string())
            return std::unexpected(rejection(commands::invalid_type_text(*channel, "a string")));
        request.channel = channel->get<std::string>();
        auto payload = r.find("payload");
        // A missing payload and an explicit null look the same to the channel; a missing channel
        // is an error.
        request.payload = payload == r.end() ? json(nullptr) : *payload;
        return request;
    }
    // The request may also be positional: ["a", 1] gives channel "a" and payload 1, and ["a"]
    // gives a null payload. The first element's type is checked before the length, so [1, 2, 3] is
    // rejected for its type and ["a", 1, 2] for length 3.
    if (r.is_array()) {
        if (r.empty()) return std::unexpected(rejection("invalid length 0, expected struct IpcInvokeRequest with 2 elements"));
        if (!r[0].is_string()) return std::unexpected(rejection(commands::invalid_type_text(r[0], "a string")));
        if (r.size() > 2)
            return std::unexpected(
                rejection("invalid length " + std::to_string(r.size()) + ", expected fewer elements in array"));
        request.channel = r[0].get<std::string>();
        request.payload = r.size() == 2 ? r[1] : json(nullptr);
        return request;
    }
    return std::unexpected(rejection(commands::invalid_type_text(r, "struct IpcInvokeRequest")));
}

// `window` and `request` are taken by value so that they live in the coroutine's frame across the
// wait; `app` and `router` are references and must outlive the task.
Task<std::string> ipc_invoke(App& app, const commands::Router& router, std::string window,
                             commands::IpcInvokeRequest request) {
    auto outcome = co_await router.handle_invoke(app, window, request);
    co_return envelope_text(outcome);
}

}  // namespace ravu2
