/*
 * Parses JSON text while a parser callback watches nesting and, in the strict form, repeated
 * member names. Depth violations are thrown out of the callback, and each parse function catches
 * them together with the library's own errors, so callers get an error value and not an exception.
 * The templates are defined here and instantiated at the end for the two supported JSON types.
 */
#include "core/json_strict.hpp"

#include <algorithm>
#include <optional>
#include <set>
#include <stdexcept>
#include <vector>

namespace ravu2 {
namespace {

// Thrown from a parser callback: unwinds the parse before the deeper value exists.
struct TooDeep : std::runtime_error {
    using std::runtime_error::runtime_error;
};

bool opens_container(nlohmann::json::parse_event_t event) {
    return event == nlohmann::json::parse_event_t::object_start || event == nlohmann::json::parse_event_t::array_start;
}

}  // namespace

void check_json_depth(int depth, int max_depth) {
    // Depth counts the containers already open, so the outermost one arrives as 0. With a bound of
    // 128, the 128th level arrives as 127 and passes, and the next is refused.
    if (depth >= max_depth) throw TooDeep("JSON nesting deeper than " + std::to_string(max_depth) + " levels");
}

template <class Json>
std::expected<Json, std::string> parse_json_bounded(std::string_view text, int max_depth) {
    // A text with no more brackets than the bound cannot nest deeper than it, and
    // is parsed without watching every value (most texts are small).
    const auto brackets = std::count_if(text.begin(), text.end(), [](char c) { return c == '{' || c == '['; });
    // Brackets inside strings are counted too; that can only switch the callback on needlessly,
    // never skip a needed check.
    typename Json::parser_callback_t cb = nullptr;
    if (brackets > max_depth)
        cb = [max_depth](int depth, typename Json::parse_event_t event, Json&) {
            if (opens_container(event)) check_json_depth(depth, max_depth);
            // Returning true keeps the value; false would make the parser drop it silently.
            return true;
        };
    try {
        return Json::parse(text.begin(), text.end(), cb);
    } catch (const std::exception& e) {
        return std::unexpected(std::string(e.what()));
    }
}

nlohmann::json parse_json_or_discarded(std::string_view text, int max_depth) {
    auto parsed = parse_json_bounded<nlohmann::json>(text, max_depth);
    return parsed ? std::move(*parsed) : nlohmann::json(nlohmann::json::value_t::discarded);
}

template <class Json>
std::expected<Json, std::string> parse_json_unique_members(std::string_view text) {
    // One set of names per open object, innermost last, so the same name in a parent and its child
    // is no duplicate. Arrays push nothing, as they have no member names.
    std::vector<std::set<std::string>> seen;
    std::optional<std::string> duplicate;
    typename Json::parser_callback_t cb = [&](int depth, typename Json::parse_event_t event, Json& parsed) {
        switch (event) {
            case Json::parse_event_t::object_start:
                check_json_depth(depth);
                seen.emplace_back();
                break;
            case Json::parse_event_t::array_start: check_json_depth(depth); break;
            case Json::parse_event_t::object_end:
                if (!seen.empty()) seen.pop_back();
                break;
            case Json::parse_event_t::key:
                // The insert must run for every key, so it comes before the test that preserves
                // the first duplicate found.
                if (!seen.empty() && !seen.back().insert(parsed.template get<std::string>()).second && !duplicate)
                    duplicate = parsed.template get<std::string>();
                break;
            default: break;
        }
        return true;
    };
    try {
        auto value = Json::parse(text.begin(), text.end(), cb);
        // Parsing runs to the end before this is reported, so a later syntax or depth error takes
        // precedence over the duplicate.
        if (duplicate) return std::unexpected("duplicate field `" + *duplicate + "`");
        return value;
    } catch (const std::exception& e) {
        return std::unexpected(std::string(e.what()));
    }
}

// Other sources see only the declarations, so a further JSON type needs its own instantiation here
// and a matching extern line in the header.
template std::expected<nlohmann::json, std::string> parse_json_bounded<nlohmann::json>(std::string_view, int);
template std::expected<nlohmann::ordered_json, std::string> parse_json_bounded<nlohmann::ordered_json>(std::string_view, int);
template std::expected<nlohmann::json, std::string> parse_json_unique_members<nlohmann::json>(std::string_view);
template std::expected<nlohmann::ordered_json, std::string> parse_json_unique_members<nlohmann::ordered_json>(
    std::string_view);

}  // namespace ravu2
