#pragma once
// The one error value of the core and the invoke envelope built from it.

#include <expected>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

namespace ravu2 {

using json = nlohmann::json;
using ordered_json = nlohmann::ordered_json;

struct AppError {
    std::string code;
    std::string message;
    std::optional<json> details;

    bool operator==(const AppError&) const = default;
};

AppError app_error(std::string code, std::string message, std::optional<json> details = std::nullopt);

// Debug text used when a log line prints an error:
// AppError { code: "X", message: "Y", details: None | Some(<json>) }
std::string to_debug_string(const AppError& e);

template <class T>
using Result = std::expected<T, AppError>;
using Status = std::expected<void, AppError>;

inline std::unexpected<AppError> fail(std::string code, std::string message,
                                      std::optional<json> details = std::nullopt) {
    return std::unexpected(app_error(std::move(code), std::move(message), std::move(details)));
}

// The error object of the envelope: code, message and details (only when present), in that order.
ordered_json ipc_error_json(const AppError& e);

// Compact envelope text {"ok":..,"data":..,"error":..} in exactly that key
// order; "data" keeps its own member order.
std::string envelope_text(const Result<ordered_json>& outcome);

}  // namespace ravu2
