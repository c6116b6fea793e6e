#include "platform/linux/gnome_proxy.hpp"

#include <cstdlib>
#include <future>
#include <system_error>
#include <tuple>

#include <spdlog/spdlog.h>

#include "platform/linux/process_util.hpp"
#include "core/text.hpp"

namespace ravu2::platform::linux {
namespace {

constexpr const char* kProxy = "org.gnome.system.proxy";
constexpr const char* kHttp = "org.gnome.system.proxy.http";
constexpr const char* kHttps = "org.gnome.system.proxy.https";
constexpr const char* kFtp = "org.gnome.system.proxy.ftp";
constexpr const char* kSocks = "org.gnome.system.proxy.socks";


// Undoes one escape of GLib's string printer. `text[i]` is the character after the
// backslash; returns the index after the escape. Control characters are printed as
// \n, \t ... and other unprintable ones as \uXXXX / \UXXXXXXXX; any other escaped
// character (quote, backslash) stands for itself.
size_t unescape_one(std::string_view text, size_t i, std::string& out) {
    const char c = text[i];
    auto hex = [&](size_t digits) -> std::optional<unsigned> {
        if (i + 1 + digits > text.size()) return std::nullopt;
        unsigned v = 0;
        for (size_t k = 1; k <= digits; ++k) {
            char h = text[i + k];
            v <<= 4;
            if (h >= '0' && h <= '9') v |= static_cast<unsigned>(h - '0');
            else if (h >= 'a' && h <= 'f') v |= static_cast<unsigned>(h - 'a' + 10);
            else if (h >= 'A' && h <= 'F') v |= static_cast<unsigned>(h - 'A' + 10);
            else return std::nullopt;
        }
        return v;
    };
    switch (c) {
        case 'a': out += '\a'; return i + 1;
        case 'b': out += '\b'; return i + 1;
        case 'f': out += '\f'; return i + 1;
        case 'n': out += '\n'; return i + 1;
        case 'r': out += '\r'; return i + 1;
        case 't': out += '\t'; return i + 1;
        case 'v': out += '\v'; return i + 1;
        case 'u':
            if (auto v = hex(4)) {
                append_utf8(out, *v);
                return i + 5;
            }
            break;
        case 'U':
            if (auto v = hex(8); v && *v <= 0x10FFFF) {
                append_utf8(out, *v);
                return i + 9;
            }
            break;
        default: break;
    }
    out += c;
    return i + 1;
}

std::string strip_ws(std::string_view t) { return trim_ws(t); }

// Runs each call on a thread of its own and gives the results in the calls'
// order. Every gsettings process takes a few milliseconds to start; side by
// side, a whole snapshot takes about as long as one of them.
template <class T>
std::vector<T> side_by_side(const std::vector<std::function<T()>>& calls) {
    std::vector<std::future<T>> pending;
    pending.reserve(calls.size());
    for (const auto& call : calls) {
        try {
            pending.push_back(std::async(std::launch::async, call));
        } catch (const std::system_error&) {
            std::promise<T> done;  // no thread to be had: this one runs here
            done.set_value(call());
            pending.push_back(done.get_future());
        }
    }
    std::vector<T> out;
    out.reserve(pending.size());
    for (auto& p : pending) out.push_back(p.get());
    return out;
}

// Steps of the support check before the tool is asked anything.
bool desktop_and_tool_present() {
    bool gnome_like = false;
    for (const auto& t : desktop_tokens())
        if (t == "ubuntu" || t == "gnome" || t == "unity") gnome_like = true;
    return gnome_like && find_executable_path("gsettings").has_value();
}

}  // namespace

std::string IoError::debug() const {
    return std::string("Custom { kind: ") + (kind == IoErrorKind::InvalidInput ? "InvalidInput" : "Other") +
           ", error: \"" + message + "\" }";
}

IoResult<std::string> run_gsettings_get(const std::string& schema, const std::string& key) {
    auto r = run_command({"gsettings", {"get", schema, key}, std::nullopt});
    if (!r) return std::unexpected(IoError{IoErrorKind::Other, r.error()});
    if (!r->success())
        return std::unexpected(IoError{IoErrorKind::Other, "gsettings get " + schema + " " + key + " failed: " + command_output_text(*r)});
    return trim_ws(lossy_utf8(r->out));
}

IoResult<void> run_gsettings_set(const std::string& schema, const std::string& key, const std::string& value) {
    auto r = run_command({"gsettings", {"set", schema, key, value}, std::nullopt});
    if (!r) return std::unexpected(IoError{IoErrorKind::Other, r.error()});
    if (!r->success())
        return std::unexpected(IoError{IoErrorKind::Other, "gsettings set " + schema + " " + key + " failed: " + command_output_text(*r)});
    return {};
}

std::string gvariant_quote(std::string_view text) {
    std::string out = "'";
    for (char c : text) {
        if (c == '\\') out += "\\\\";
        else if (c == '\'') out += "\\'";
        else out += c;
    }
    out += "'";
    return out;
}

std::string gvariant_string_list(const std::vector<std::string>& items) {
    std::string out = "[";
    for (size_t i = 0; i < items.size(); ++i) {
        if (i) out += ", ";
        out += gvariant_quote(items[i]);
    }
    return out + "]";
}

std::optional<std::string> parse_gvariant_string(std::string_view raw) {
    std::string t = strip_ws(raw);
    if (t.size() < 2) return std::nullopt;
    const char q = t.front();
    if ((q != '\'' && q != '"') || t.back() != q) return std::nullopt;
    std::string_view inner(t.data() + 1, t.size() - 2);
    std::string out;
    for (size_t i = 0; i < inner.size();) {
        if (inner[i] == '\\') {
            if (i + 1 >= inner.size()) return std::nullopt;
            i = unescape_one(inner, i + 1, out);
        } else {
            out += inner[i++];
        }
    }
    return out;
}

std::optional<std::string> parse_gvariant_optional_string(std::string_view raw) {
    auto s = parse_gvariant_string(raw);
    if (!s || s->empty()) return std::nullopt;
    return s;
}

std::optional<std::uint16_t> parse_gvariant_port(std::string_view raw) {
    std::string t = strip_ws(raw);
    auto start = t.find_last_of(" \t\n\r\f\v");
    std::string token = start == std::string::npos ? t : t.substr(start + 1);
    if (token.empty()) return std::nullopt;
    if (token.front() == '+') token.erase(0, 1);
    if (token.empty() || token.size() > 5) return std::nullopt;
    unsigned v = 0;
    for (char c : token) {
        if (c < '0' || c > '9') return std::nullopt;
        v = v * 10 + static_cast<unsigned>(c - '0');
    }
    if (v > 65535) return std::nullopt;
    return static_cast<std::uint16_t>(v);
}

std::vector<std::string> parse_gvariant_string_list(std::string_view raw) {
    std::string t = strip_ws(raw);
    std::vector<std::string> items;
    std::optional<char> open_quote;
    std::string buf;
    for (size_t i = 0; i < t.size();) {
        const char c = t[i];
        if (!open_quote) {
            if (c == '\'' || c == '"') {
                open_quote = c;
                buf.clear();
            }
            ++i;
            continue;
        }
        if (c == '\\') {
            if (i + 1 >= t.size()) break;  // an item still open at the end is dropped
            i = unescape_one(t, i + 1, buf);
            continue;
        }
        if (c == *open_quote) {
            items.push_back(buf);
            open_quote.reset();
            ++i;
            continue;
        }
        buf += c;
        ++i;
    }
    return items;
}

std::vector<std::string> desktop_tokens() {
    std::vector<std::string> tokens;
    for (const char* var : {"XDG_CURRENT_DESKTOP", "XDG_SESSION_DESKTOP", "DESKTOP_SESSION"}) {
        const char* v = std::getenv(var);
        if (!v) continue;
        std::string value(v);
        size_t start = 0;
        while (start <= value.size()) {
            size_t end = value.find_first_of(":;,", start);
            if (end == std::string::npos) end = value.size();
            std::string piece = trim_ws(std::string_view(value).substr(start, end - start));
            for (char& ch : piece)
                if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
            if (!piece.empty()) tokens.push_back(piece);
            start = end + 1;
        }
    }
    return tokens;
}

bool system_proxy_supported() { return desktop_and_tool_present() && run_gsettings_get(kProxy, "mode").has_value(); }

std::optional<SystemProxySnapshot> get_current_system_proxy_state() {
    if (!desktop_and_tool_present()) return std::nullopt;
    // All keys are read at once. The read of "mode" is also the support check's.
    static const std::pair<const char*, const char*> keys[] = {
        {kProxy, "mode"}, {kProxy, "autoconfig-url"}, {kProxy, "ignore-hosts"}, {kHttp, "enabled"},
        {kProxy, "use-same-proxy"}, {kHttp, "host"}, {kHttp, "port"}, {kHttps, "host"}, {kHttps, "port"},
        {kFtp, "host"}, {kFtp, "port"}, {kSocks, "host"}, {kSocks, "port"}};
    std::vector<std::function<IoResult<std::string>()>> reads;
    for (const auto& [schema, key] : keys) reads.push_back([schema, key] { return run_gsettings_get(schema, key); });
    const auto got = side_by_side(reads);
    const auto& [mode_raw, pac, ignore, http_on, same] = std::tie(got[0], got[1], got[2], got[3], got[4]);

    SystemProxySnapshot s;
    if (!mode_raw) return std::nullopt;
    auto mode = parse_gvariant_string(*mode_raw);
    if (!mode) return std::nullopt;
    s.mode = *mode;
    if (!pac) return std::nullopt;
    s.auto_config_url = parse_gvariant_optional_string(*pac);
    if (!ignore) return std::nullopt;
    s.ignore_hosts = parse_gvariant_string_list(*ignore);
    // The HTTP proxy's own switch, which the engine also sets; unreadable means not recorded.
    if (http_on && (*http_on == "true" || *http_on == "false")) s.http_enabled = *http_on == "true";
    if (!same) return std::nullopt;
    if (*same == "true") s.use_same_proxy = true;
    else if (*same == "false") s.use_same_proxy = false;
    else return std::nullopt;
    const std::pair<std::optional<std::string>*, std::optional<std::uint16_t>*> pairs[] = {
        {&s.http_server, &s.http_port}, {&s.https_server, &s.https_port}, {&s.ftp_server, &s.ftp_port},
        {&s.socks_server, &s.socks_port}};
    for (std::size_t i = 0; i < 4; ++i) {
        const auto& host = got[5 + 2 * i];
        const auto& port = got[6 + 2 * i];
        if (!host || !port) return std::nullopt;
        *pairs[i].first = parse_gvariant_optional_string(*host);
        *pairs[i].second = parse_gvariant_port(*port);
    }
    s.enabled = s.mode != "none";
    s.server = s.http_server;
    if (!s.ignore_hosts.empty()) {
        std::string joined;
        for (size_t i = 0; i < s.ignore_hosts.size(); ++i) joined += (i ? "," : "") + s.ignore_hosts[i];
        s.bypass = joined;
    }
    return s;
}

bool snapshot_has_expected_endpoint(const SystemProxySnapshot& s, const std::string& expected_endpoint) {
    if (!s.enabled || s.mode != "manual") return false;
    auto colon = expected_endpoint.rfind(':');
    if (colon == std::string::npos) return false;
    std::string host = expected_endpoint.substr(0, colon);
    auto port = parse_gvariant_port(expected_endpoint.substr(colon + 1));
    // The port text must be the whole remainder (no blanks inside).
    if (!port || expected_endpoint.substr(colon + 1).find_first_of(" \t\n\r\f\v") != std::string::npos) return false;
    const std::pair<const std::optional<std::string>*, const std::optional<std::uint16_t>*> pairs[] = {
        {&s.http_server, &s.http_port}, {&s.https_server, &s.https_port}, {&s.ftp_server, &s.ftp_port}, {&s.socks_server, &s.socks_port}};
    for (const auto& [server, p] : pairs)
        if (*server && **server == host && *p && **p == *port) return true;
    return false;
}

namespace {

IoResult<void> write_snapshot(const SystemProxySnapshot& target, const SystemProxySnapshot& current) {
    if (target.mode != "manual" && target.mode != "none" && target.mode != "auto")
        return std::unexpected(IoError{IoErrorKind::InvalidInput, "unsupported GNOME proxy mode"});
    auto quote_opt = [](const std::optional<std::string>& v) { return v ? gvariant_quote(*v) : std::string("''"); };
    auto port_text = [](const std::optional<std::uint16_t>& p) { return p ? std::to_string(*p) : std::string("0"); };
    // Every key but the mode is written at once; the mode, which decides whether
    // the desktop uses the proxy at all, goes last and only after all of them
    // succeeded. The first failure in this order is the one reported.
    std::vector<std::tuple<const char*, const char*, std::string>> writes = {
        {kProxy, "autoconfig-url", quote_opt(target.auto_config_url)},
        {kHttp, "host", quote_opt(target.http_server)},
        {kHttps, "host", quote_opt(target.https_server)},
        {kFtp, "host", quote_opt(target.ftp_server)},
        {kSocks, "host", quote_opt(target.socks_server)},
        {kHttp, "port", port_text(target.http_port)},
        {kHttps, "port", port_text(target.https_port)},
        {kFtp, "port", port_text(target.ftp_port)},
        {kSocks, "port", port_text(target.socks_port)},
        {kProxy, "ignore-hosts", gvariant_string_list(target.ignore_hosts)},
        {kProxy, "use-same-proxy", target.use_same_proxy ? "true" : "false"},
    };
    // The HTTP switch goes back when the target recorded it and it differs.
    if (target.http_enabled && current.http_enabled != target.http_enabled)
        writes.emplace_back(kHttp, "enabled", *target.http_enabled ? "true" : "false");
    std::vector<std::function<IoResult<void>()>> calls;
    for (const auto& [schema, key, value] : writes)
        calls.push_back([schema, key, value] { return run_gsettings_set(schema, key, value); });
    for (auto& r : side_by_side(calls))
        if (!r) return std::unexpected(r.error());
    if (auto r = run_gsettings_set(kProxy, "mode", gvariant_quote(target.mode)); !r) return std::unexpected(r.error());
    return {};
}

// `s` as the engine leaves it when it turns the proxy off: only the mode changes.
SystemProxySnapshot switched_off(SystemProxySnapshot s) {
    s.mode = "none";
    s.enabled = false;
    return s;
}

// Whether `seen` is what this client left on the desktop: the applied
// settings, or the engine's own switched-off form of them, which it writes on
// its way out (mode "none", every other key as it applied it). A user who
// switches the proxy off by hand leaves the same form; both are the client's.
// Without an applied snapshot: mode "none", or the expected endpoint.
bool shows_our_settings(const SystemProxySnapshot& seen, const std::string& expected_endpoint,
                        const std::optional<SystemProxySnapshot>& comparison) {
    if (comparison) return seen == *comparison || seen == switched_off(*comparison);
    return seen.mode == "none" || snapshot_has_expected_endpoint(seen, expected_endpoint);
}

void log_skipped(const std::optional<SystemProxySnapshot>& comparison) {
    if (comparison)
        spdlog::info("[linux] Skipping system proxy restore because the current settings no longer match MIRQ's applied snapshot");
    else
        spdlog::info("[linux] Skipping legacy system proxy restore because the current endpoint no longer matches MIRQ");
}

IoResult<bool> restore_on(const SystemProxySnapshot& current, const std::string& expected_endpoint,
                          const std::optional<SystemProxySnapshot>& previous,
                          const std::optional<SystemProxySnapshot>& comparison) {
    if (previous && *previous == current) {
        spdlog::info("[linux] System proxy settings already match the saved pre-MIRQ snapshot");
        return true;
    }
    if (!shows_our_settings(current, expected_endpoint, comparison)) {
        log_skipped(comparison);
        return false;
    }
    SystemProxySnapshot target = previous ? *previous : current;
    if (!previous) {
        target.mode = "none";
        target.enabled = false;
    }
    if (auto w = write_snapshot(target, current); !w) return std::unexpected(w.error());
    return true;
}

}  // namespace

IoResult<bool> restore_system_proxy_if_matching(const std::string& expected_endpoint,
                                                const std::optional<SystemProxySnapshot>& previous,
                                                const std::optional<SystemProxySnapshot>& comparison) {
    auto current = get_current_system_proxy_state();
    if (!current) return std::unexpected(IoError{IoErrorKind::Other, "Linux desktop proxy settings are unavailable"});
    return restore_on(*current, expected_endpoint, previous, comparison);
}

IoResult<bool> restore_system_proxy_if_matching(const std::string& expected_endpoint,
                                                const std::optional<SystemProxySnapshot>& previous,
                                                const std::optional<SystemProxySnapshot>& comparison,
                                                const SystemProxySnapshot& before_stop) {
    auto current = get_current_system_proxy_state();
    if (!current) return std::unexpected(IoError{IoErrorKind::Other, "Linux desktop proxy settings are unavailable"});
    const bool previous_before_stop = previous && *previous == before_stop;
    // The settings from before the connect were back before the engine was
    // stopped, and its switch-off on the way out turned them off again.
    if (previous_before_stop && *current != *previous && *current == switched_off(*previous)) {
        if (auto w = write_snapshot(*previous, *current); !w) return std::unexpected(w.error());
        return true;
    }
    // Ours before the stop: the engine may have switched it off since, so the
    // settings it left once it ended decide.
    if (previous_before_stop || shows_our_settings(before_stop, expected_endpoint, comparison))
        return restore_on(*current, expected_endpoint, previous, comparison);
    // Set by the user while the engine still ran: they stay, and come back where
    // the engine switched them off on its way out.
    log_skipped(comparison);
    if (*current != before_stop && *current == switched_off(before_stop))
        if (auto w = write_snapshot(before_stop, *current); !w) return std::unexpected(w.error());
    return false;
}

}  // namespace ravu2::platform::linux
