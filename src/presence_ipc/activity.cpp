/*
 * Reads a presence activity from JSON text into typed structs and writes such structs back as
 * JSON. Reading goes in layers: record_fields turns an object or array into a list of field
 * pointers, small readers convert each field, and read_activity assembles the parts. A null
 * pointer stands for an absent or null member throughout, and the first error text travels up
 * unchanged through TRY. Writing leaves out what is not set, so an absent part gets no key.
 */
#include "presence_ipc/activity.hpp"

#include <limits>

#include "core/json_describe.hpp"
#include "core/json_strict.hpp"

namespace ravu2::presence_ipc {
namespace {

using json = nlohmann::json;
using Error = std::string;
template <class T>
using Read = std::expected<T, Error>;

// One record's fields, by position, from either the object or the array form.
// Absent optional members and nulls come back as nullptr.
Read<std::vector<const json*>> record_fields(const json& value, std::initializer_list<std::string_view> names,
                                             std::string_view record) {
    // The slots follow the order of names, and callers index them by number. The pointers refer
    // into value, which must outlive them.
    std::vector<const json*> fields(names.size(), nullptr);
    if (value.is_object()) {
        std::size_t i = 0;
        for (auto name : names) {
            auto it = value.find(name);
            // Null is folded into absent here, so a reader that must tell them apart has to look
            // at the record again, as required_text does. Keys not listed in names are ignored.
            if (it != value.end() && !it->is_null()) fields[i] = &*it;
            ++i;
        }
        return fields;
    }
    if (value.is_array()) {
        const std::string expected = std::string(record) + " with " + std::to_string(names.size()) + " elements";
        // The array form must have exactly one item per name, with null for those not set: a
        // Timestamps array needs two items, so [5] is refused and [5, null] gives only a start.
        if (value.size() < names.size())
            return std::unexpected("invalid length " + std::to_string(value.size()) + ", expected " + expected);
        if (value.size() > names.size()) return std::unexpected(Error("trailing characters"));
        for (std::size_t i = 0; i < names.size(); ++i)
            if (!value[i].is_null()) fields[i] = &value[i];
        return fields;
    }
    return std::unexpected(invalid_type_text(value, record));
}

Read<std::optional<std::string>> text(const json* v) {
    if (v == nullptr) return std::nullopt;
    if (!v->is_string()) return std::unexpected(invalid_type_text(*v, "a string"));
    return v->get<std::string>();
}

Read<std::optional<std::int64_t>> integer64(const json* v) {
    if (v == nullptr) return std::nullopt;
    // In nlohmann::json is_number_integer is also true for unsigned values. They are excluded here
    // and range-checked below, because 9223372036854775808 would not fit the signed result.
    if (v->is_number_integer() && !v->is_number_unsigned()) return v->get<std::int64_t>();
    if (v->is_number_unsigned()) {
        const auto u = v->get<std::uint64_t>();
        if (u <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return static_cast<std::int64_t>(u);
        return std::unexpected("invalid value: integer `" + std::to_string(u) + "`, expected i64");
    }
    return std::unexpected(invalid_type_text(*v, "i64"));
}

// Takes a reference, not a pointer, because the value is required: a JSON null is a type error
// here and not an absent number.
Read<std::int32_t> integer32(const json& v) {
    auto wide = integer64(&v);
    if (!wide) return std::unexpected(wide.error());
    // The double dereference is sound because integer64 returns none only for a null pointer, and
    // &v is not one.
    const std::int64_t x = **wide;
    if (x < std::numeric_limits<std::int32_t>::min() || x > std::numeric_limits<std::int32_t>::max())
        return std::unexpected("invalid value: integer `" + std::to_string(x) + "`, expected i32");
    return static_cast<std::int32_t>(x);
}

// Evaluates expr once, returns its error from the enclosing function, or else declares var with
// the value moved out. It expands to several statements, so it needs a braced block, and var must
// be a new name there. The enclosing function has to return an expected whose error is a string.
#define TRY(var, expr)                                       \
    auto var##_r = (expr);                                   \
    if (!var##_r) return std::unexpected(var##_r.error());   \
    auto var = std::move(*var##_r)

// Absent gives none, while {} gives a Timestamps with neither end set; write_activity keeps the
// two apart.
Read<std::optional<Timestamps>> timestamps(const json* v) {
    if (v == nullptr) return std::nullopt;
    TRY(f, record_fields(*v, {"start", "end"}, "struct Timestamps"));
    TRY(start, integer64(f[0]));
    TRY(end, integer64(f[1]));
    return Timestamps{start, end};
}

Read<std::optional<Party>> party(const json* v) {
    if (v == nullptr) return std::nullopt;
    TRY(f, record_fields(*v, {"id", "size"}, "struct Party"));
    TRY(id, text(f[0]));
    Party p{id, std::nullopt};
    // An absent or null size leaves the party without one. Otherwise exactly two 32-bit integers
    // are needed: [1, 4] becomes the pair (1, 4), while [1] or [1, null] is an error.
    if (const json* s = f[1]) {
        if (!s->is_array()) return std::unexpected(invalid_type_text(*s, "a tuple of size 2"));
        if (s->size() != 2)
            return std::unexpected("invalid length " + std::to_string(s->size()) + ", expected a tuple of size 2");
        TRY(a, integer32((*s)[0]));
        TRY(b, integer32((*s)[1]));
        p.size = std::pair{a, b};
    }
    return p;
}

Read<std::optional<Assets>> assets(const json* v) {
    if (v == nullptr) return std::nullopt;
    TRY(f, record_fields(*v, {"large_image", "large_text", "small_image", "small_text"}, "struct Assets"));
    TRY(a, text(f[0]));
    TRY(b, text(f[1]));
    TRY(c, text(f[2]));
    TRY(d, text(f[3]));
    return Assets{a, b, c, d};
}

Read<std::optional<Secrets>> secrets(const json* v) {
    if (v == nullptr) return std::nullopt;
    TRY(f, record_fields(*v, {"join", "spectate", "match"}, "struct Secrets"));
    TRY(a, text(f[0]));
    TRY(b, text(f[1]));
    TRY(c, text(f[2]));
    return Secrets{a, b, c};
}

// Both ways of lacking a value arrive as nullptr, so the record is searched again to choose the
// message. {"url": "x"} gives "missing field `label`", whereas a null label, or a null item in the
// array form, gives a type error.
Read<std::string> required_text(const json& record, const json* v, std::string_view name) {
    if (v == nullptr) {
        auto it = record.is_object() ? record.find(name) : record.end();
        if (record.is_object() && it == record.end()) return std::unexpected("missing field `" + std::string(name) + "`");
        return std::unexpected(invalid_type_text(nullptr, "a string"));
    }
    if (!v->is_string()) return std::unexpected(invalid_type_text(*v, "a string"));
    return v->get<std::string>();
}

// An empty array gives an empty list, which is different from none. A single bad button fails the
// whole list, and both of its texts are required.
Read<std::optional<std::vector<Button>>> buttons(const json* v) {
    if (v == nullptr) return std::nullopt;
    if (!v->is_array()) return std::unexpected(invalid_type_text(*v, "a sequence"));
    std::vector<Button> out;
    for (const auto& b : *v) {
        TRY(f, record_fields(b, {"label", "url"}, "struct Button"));
        TRY(label, required_text(b, f[0], "label"));
        TRY(url, required_text(b, f[1], "url"));
        out.push_back(Button{std::move(label), std::move(url)});
    }
    return out;
}

// The match is exact and case-sensitive, so "playing" is refused.
Read<ActivityType> kind_by_name(const std::string& name) {
    if (name == "Playing") return ActivityType::Playing;
    if (name == "Listening") return ActivityType::Listening;
    if (name == "Watching") return ActivityType::Watching;
    if (name == "Competing") return ActivityType::Competing;
    return std::unexpected("unknown variant `" + name +
                           "`, expected one of `Playing`, `Listening`, `Watching`, `Competing`");
}

// Takes the name as a string or as the sole key of an object whose value is null: "Playing" and
// {"Playing": null} mean the same. A number is refused.
Read<std::optional<ActivityType>> kind(const json* v) {
    if (v == nullptr) return std::nullopt;
    if (v->is_string()) return kind_by_name(v->get<std::string>());
    if (v->is_object()) {
        if (v->size() != 1) return std::unexpected(Error("expected value"));
        auto only = v->begin();
        TRY(k, kind_by_name(only.key()));
        if (!only.value().is_null()) return std::unexpected(invalid_type_text(only.value(), "unit variant"));
        return k;
    }
    return std::unexpected(Error("expected value"));
}

}  // namespace

// Builds an Activity only if every part reads without error. The parts are read in field order, so
// with several bad ones the earliest is reported.
std::expected<Activity, std::string> read_activity(std::string_view input) {
    auto parsed = parse_json_unique_members<json>(input);
    if (!parsed) return std::unexpected(parsed.error());
    const json& v = *parsed;
    // The order of these names fixes both the meaning of f[0] to f[7] and the layout of the
    // eight-item array form.
    TRY(f, record_fields(v, {"state", "details", "timestamps", "party", "assets", "secrets", "buttons", "type"},
                         "struct Activity"));
    Activity a;
    TRY(state, text(f[0]));
    TRY(details, text(f[1]));
    TRY(ts, timestamps(f[2]));
    TRY(pa, party(f[3]));
    TRY(as, assets(f[4]));
    TRY(se, secrets(f[5]));
    TRY(bu, buttons(f[6]));
    TRY(ty, kind(f[7]));
    a.state = std::move(state);
    a.details = std::move(details);
    a.timestamps = ts;
    a.party = std::move(pa);
    a.assets = std::move(as);
    a.secrets = std::move(se);
    a.buttons = std::move(bu);
    a.type = ty;
    return a;
}

#undef TRY

nlohmann::json write_activity(const Activity& a) {
    using Texts = std::initializer_list<std::pair<const char*, const std::optional<std::string>*>>;
    // The present texts of one part, under their names.
    auto texts = [](json& o, Texts fields) {
        // Each pair holds a pointer to an optional, so the first star tests for presence and the
        // second reaches the text. Unset texts are skipped, not written as null.
        for (const auto& [key, value] : fields)
            if (*value) o[key] = **value;
        // Returned by value: the calls that ignore the result rely on o having been changed in
        // place, while assets and secrets store the returned copy.
        return o;
    };
    json out = json::object();
    texts(out, {{"state", &a.state}, {"details", &a.details}});
    // The part is written even if neither time is set, giving {} for timestamps.
    if (a.timestamps) {
        json t = json::object();
        if (a.timestamps->start) t["start"] = *a.timestamps->start;
        if (a.timestamps->end) t["end"] = *a.timestamps->end;
        out["timestamps"] = std::move(t);
    }
    if (a.party) {
        json p = json::object();
        texts(p, {{"id", &a.party->id}});
        if (a.party->size) p["size"] = json::array({a.party->size->first, a.party->size->second});
        out["party"] = std::move(p);
    }
    if (const auto& s = a.assets) {
        json o = json::object();
        out["assets"] = texts(o, {{"large_image", &s->large_image}, {"large_text", &s->large_text},
                                  {"small_image", &s->small_image}, {"small_text", &s->small_text}});
    }
    if (const auto& s = a.secrets) {
        json o = json::object();
        out["secrets"] = texts(o, {{"join", &s->join}, {"spectate", &s->spectate}, {"match", &s->match}});
    }
    // An empty list is written as [], and only an absent one drops the key.
    if (a.buttons) {
        json list = json::array();
        for (const auto& b : *a.buttons) list.push_back(json{{"label", b.label}, {"url", b.url}});
        out["buttons"] = std::move(list);
    }
    // Written as the enumerator's number, while reading takes a name, so output that carries a
    // type is not input for read_activity.
    if (a.type) out["type"] = static_cast<int>(*a.type);
    return out;
}

}  // namespace ravu2::presence_ipc
