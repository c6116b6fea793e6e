/*
 * Builds the JSON status record of this device and posts it with a keyed signature in the request
 * headers. The caller fills DeviceReportInputs, passes it to build_device_report and hands the
 * resulting body to send_device_report. That one signs the device id joined with the current
 * second and a fresh nonce, and sends the same second and nonce along so the receiver can
 * recompute the MAC. No state is kept between calls.
 */
#include "auth/device_report.hpp"
#include "core/json_strict.hpp"

#include <chrono>
#include <cstdio>
#include <cstdlib>

#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

#include "api/endpoints.hpp"
#include "auth/login_data.hpp"
#include "core/build_config.hpp"
#include "core/text.hpp"

namespace ravu2::auth {
namespace {

// Draws random bytes in batches of 32 and maps the accepted ones onto the 62 characters. Byte 200
// gives 200 % 62 = 14, the letter O; byte 250 is thrown away, and a further batch is drawn if too
// many were.
std::string random_nonce() {
    static constexpr char kAlpha[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
    std::string out;
    while (out.size() < 16) {
        unsigned char buf[32];
        // A failed draw is repeated, so no character comes from a buffer that was not filled.
        if (RAND_bytes(buf, sizeof buf) != 1) continue;
        for (unsigned char b : buf) {
            if (b >= 248) continue;  // 248 = 4 * 62: keeps the draw uniform
            out += kAlpha[b % 62];
            if (out.size() == 16) break;
        }
    }
    return out;
}

}  // namespace

// SHA-256 gives 32 bytes, so the result has 64 digits. Both lengths are passed explicitly, so a
// NUL byte inside the key or the text counts like any other.
std::string sign_text_hex(std::string_view text, std::string_view key) {
    unsigned char mac[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(text.data()),
         text.size(), mac, &len);
    std::string hex;
    // Two digits and the terminating NUL of snprintf.
    char buf[3];
    for (unsigned int i = 0; i < len; ++i) {
        std::snprintf(buf, sizeof buf, "%02x", mac[i]);
        hex += buf;
    }
    return hex;
}

ApiSignature generate_api_signature(std::string_view data, std::string_view key) {
    ApiSignature sig;
    const auto secs = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
    // A clock set before 1970 gives a negative count, which would wrap to a huge unsigned number;
    // it is sent as 0.
    sig.timestamp = secs < 0 ? 0 : static_cast<std::uint64_t>(secs);
    sig.nonce = random_nonce();
    std::string text(data);
    // For data "dev1" at second 1000 the signed text is "dev1:1000:" followed by the nonce. The
    // number is written in plain decimal, the same form send_device_report puts into X-Timestamp;
    // the two must stay alike.
    text += ":" + std::to_string(sig.timestamp) + ":" + sig.nonce;
    sig.signature = sign_text_hex(text, key);
    return sig;
}

std::string device_name_from_env() {
    for (const char* name : {"COMPUTERNAME", "HOSTNAME"}) {
        const char* v = std::getenv(name);
        // A name that is not valid UTF-8 counts as unset, so the next variable is tried.
        if (v != nullptr && is_valid_utf8(v)) return v;
    }
    return "Unknown-Device";
}

// Derives the mode, the node name, the error and the e-mail first, each with a fallback, then
// fills the body. Missing or oddly typed input never fails the report.
json build_device_report(const DeviceReportInputs& in) {
    const bool connected = in.status == VpnStatus::Connected;
    std::string mode = "未连接";
    if (connected) {
        mode = "Proxy/Smart";
        // Without a configuration text, or with one that does not parse to an object, the mode
        // stays "Proxy/Smart".
        if (in.running_config_text) {
            json cfg = parse_json_or_discarded(*in.running_config_text);
            if (cfg.is_object()) {
                auto inb = cfg.find("inbounds");
                if (inb != cfg.end() && inb->is_array()) {
                    for (const auto& el : *inb) {
                        if (el.is_object()) {
                            auto t = el.find("type");
                            // One tun inbound is enough: inbounds of type "mixed" and "tun"
                            // together give "TUN/Global".
                            if (t != el.end() && t->is_string() && t->get_ref<const std::string&>() == "tun") {
                                mode = "TUN/Global";
                                break;
                            }
                        }
                    }
                }
            }
        }
    }
    // The name falls back in steps: the node's name from the login cache, else the bare id, else
    // "-" when not connected or nothing is selected.
    std::string current_node = "-";
    if (connected && in.selected_node_id) {
        current_node = *in.selected_node_id;
        json map = build_node_map(in.login_cache);
        if (auto it = map.find(*in.selected_node_id); it != map.end() && it->is_object()) {
            auto name = it->find("name");
            if (name != it->end() && name->is_string()) current_node = name->get<std::string>();
        }
    }
    json core_error = nullptr;
    // A recorded error wins over the status detail, which counts only while the status is Error.
    // With neither, the member is null.
    if (in.last_error) core_error = *in.last_error;
    else if (in.status == VpnStatus::Error && in.status_detail) core_error = *in.status_detail;

    std::string email;
    if (in.login_cache.is_object()) {
        auto user = in.login_cache.find("user");
        if (user != in.login_cache.end() && user->is_object()) {
            auto e = user->find("email");
            if (e != user->end() && e->is_string()) email = e->get<std::string>();
        }
    }

    json body = json::object();
    // A latency passed in without a connection is reported as null.
    body["connect_latency"] = connected && in.connect_latency ? json(*in.connect_latency) : json(nullptr);
    body["connection_mode"] = mode;
    body["core_error"] = core_error;
    body["crash_count"] = in.crash_count;
    body["current_node"] = current_node;
    body["detected_tools"] = "";
    body["device_id"] = in.device_id;
    body["device_name"] = in.device_name;
    body["download_rate"] = in.download_rate;
    body["email"] = email;
    body["is_sandbox"] = 0;
    body["is_virtual_machine"] = 0;
    body["os_detail"] = in.os_detail;
    body["platform"] = "linux";
    body["running_processes"] = "";
    body["sid"] = in.product_sid ? json(*in.product_sid) : json(nullptr);
    body["tcp_latency"] = nullptr;
    body["token"] = in.token;
    body["upload_rate"] = in.upload_rate;
    body["version"] = std::string(kAppVersion);
    return body;
}

std::expected<HttpResponse, HttpError> send_device_report(const HttpClient& client, const std::string& url,
                                                          const json& body, const std::string& device_id,
                                                          const std::string& secret_key,
                                                          std::chrono::milliseconds timeout) {
    const ApiSignature sig = generate_api_signature(device_id, secret_key);
    HttpRequest req;
    req.method = "POST";
    req.url = url;
    req.timeout = timeout;
    req.headers = {{"User-Agent", std::string(api::kClientUserAgent)},
                   {"X-Signature", sig.signature},
                   {"X-Timestamp", std::to_string(sig.timestamp)},
                   {"X-Nonce", sig.nonce},
                   {"Content-Type", "application/json"}};
    // The replace handler turns invalid UTF-8, for instance in an error text, into U+FFFD; the
    // default handler would throw here and lose the whole report.
    req.body = body.dump(-1, ' ', false, json::error_handler_t::replace);
    return client.send(req);
}

}  // namespace ravu2::auth
