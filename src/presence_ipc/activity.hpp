#pragma once
// The Rich Presence activity record: read from the pages' activity text,
// written into the SET_ACTIVITY frame. The kind is read by name ("Watching")
// and written as its number (3).

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace ravu2::presence_ipc {

struct Timestamps {
    std::optional<std::int64_t> start;
    std::optional<std::int64_t> end;
    bool operator==(const Timestamps&) const = default;
};

struct Party {
    std::optional<std::string> id;
    std::optional<std::pair<std::int32_t, std::int32_t>> size;
    bool operator==(const Party&) const = default;
};

struct Assets {
    std::optional<std::string> large_image;
    std::optional<std::string> large_text;
    std::optional<std::string> small_image;
    std::optional<std::string> small_text;
    bool operator==(const Assets&) const = default;
};

struct Secrets {
    std::optional<std::string> join;
    std::optional<std::string> spectate;
    std::optional<std::string> match;
    bool operator==(const Secrets&) const = default;
};

struct Button {
    std::string label;
    std::string url;
    bool operator==(const Button&) const = default;
};

enum class ActivityType : std::uint8_t { Playing = 0, Listening = 2, Watching = 3, Competing = 5 };

struct Activity {
    std::optional<std::string> state;
    std::optional<std::string> details;
    std::optional<Timestamps> timestamps;
    std::optional<Party> party;
    std::optional<Assets> assets;
    std::optional<Secrets> secrets;
    std::optional<std::vector<Button>> buttons;
    std::optional<ActivityType> type;
    bool operator==(const Activity&) const = default;
};

// One JSON text to an Activity, or the reader's error text. Records come as
// objects (members by name, unknown ones skipped, none twice) or as arrays
// with one element per field. Texts are JSON strings; escapes are decoded.
std::expected<Activity, std::string> read_activity(std::string_view text);

// The object written into the frame: present fields only, members sorted.
nlohmann::json write_activity(const Activity& activity);

}  // namespace ravu2::presence_ipc
