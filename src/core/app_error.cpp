/*
 * Builds the common error value and renders it as log text or as the envelope returned for a call.
 * envelope_text takes a success or an error and, for the latter, goes through ipc_error_json.
 */
#include "core/app_error.hpp"

namespace ravu2 {

AppError app_error(std::string code, std::string message, std::optional<json> details) {
    return AppError{std::move(code), std::move(message), std::move(details)};
}

std::string to_debug_string(const AppError& e) {
    std::string out = "AppError { code: " + json(e.code).dump() + ", message: " + json(e.message).dump() +
                      ", details: ";
    out += e.details ? "Some(" + e.details->dump() + ")" : std::string("None");
    out += " }";
    return out;
}

ordered_json ipc_error_json(const AppError& e) {
    ordered_json err = ordered_json::object();
    err["code"] = e.code;
    err["message"] = e.message;
    // Converts between the two JSON types by way of text. The plain type sorts its object keys, so
    // details appear in alphabetical order.
    if (e.details) err["details"] = ordered_json::parse(e.details->dump());
    return err;
}

std::string envelope_text(const Result<ordered_json>& outcome) {
    // Built by hand so the three members keep their order while "data" keeps
    // the key order it was built with.
    std::string out;
    if (outcome) {
        // The replace handler substitutes invalid UTF-8 in the data, where the default handler
        // would throw.
        out = "{\"ok\":true,\"data\":" + outcome->dump(-1, ' ', false, ordered_json::error_handler_t::replace) +
              ",\"error\":null}";
    } else {
        out = "{\"ok\":false,\"data\":null,\"error\":" +
              ipc_error_json(outcome.error()).dump(-1, ' ', false, json::error_handler_t::replace) + "}";
    }
    return out;
}

}  // namespace ravu2
