/*
 * Performs one blocking HTTP exchange through libcurl and turns its outcome into a response or a
 * classified error. HttpClient::send creates a handle, sets its options, headers and callbacks,
 * runs the transfer, then frees the handle and lists before it returns. During the transfer
 * libcurl calls on_header, on_body and on_progress, which share one Transfer record on send's
 * stack, fill the response and note in flags why they stopped. transfer_error reads those flags
 * before libcurl's own code. The constructor reads the build configuration once; later sends only
 * read what it stored.
 */
#include "http/http_client.hpp"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdlib>

#include "core/build_config.hpp"
#include "core/text.hpp"
#include "http/curl_library.hpp"

namespace ravu2 {
namespace {

// State of one send, given to the callbacks as their user pointer. It borrows the request and the
// response, so both must outlive easy_perform. The flags are needed because libcurl's result only
// says that a callback stopped the transfer, not why.
struct Transfer {
    const HttpRequest* req;
    HttpResponse* resp;
    bool too_large = false;
    bool aborted = false;
    bool headers_reported = false;
    // Marks the stop that discard_body asks for; send returns it as a success although libcurl
    // reports a write error.
    bool head_done = false;
    // Set by the blank line that ends a head. From then on on_progress measures stall_timeout from
    // last_data instead of head_timeout from started.
    bool head_in = false;
    bool timed_out = false;
    std::chrono::steady_clock::time_point started = std::chrono::steady_clock::now();
    std::chrono::steady_clock::time_point last_data{};
    CURL* curl = nullptr;
};

// False when the request's head callback asked to stop.
bool report_headers(Transfer& t) {
    if (t.headers_reported) return true;
    // Set before the callbacks run, so the call send makes after the transfer does not report
    // twice. That later call returns true even after a refusal, which is why the refusal is also
    // kept in t.aborted.
    t.headers_reported = true;
    long status = 0;
    const auto& lib = http::curl_library();
    lib.easy_getinfo(t.curl, CURLINFO_RESPONSE_CODE, &status);
    if (t.req->on_headers) {
        curl_off_t len = -1;
        lib.easy_getinfo(t.curl, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &len);
        // libcurl gives -1 for a length the server did not announce, which becomes nullopt; an
        // announced length of 0 stays 0.
        t.req->on_headers(status, len >= 0 ? std::optional<long long>(len) : std::nullopt);
    }
    // Status 0 means no response came, so there is no head to judge. The copy handed over carries
    // no body and no effective_url.
    if (t.req->on_head && status != 0) {
        HttpResponse head;
        head.status = status;
        head.headers = t.resp->headers;
        head.header_list = t.resp->header_list;
        if (!t.req->on_head(head)) {
            t.aborted = true;
            return false;
        }
    }
    return true;
}

// Enforces the head and stall time-outs; libcurl calls it about once a second
// even while nothing arrives.
int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    auto& t = *static_cast<Transfer*>(user);
    const auto now = std::chrono::steady_clock::now();
    // With a head_timeout of 5000 ms, a call 5200 ms after started sets timed_out and a call at
    // exactly 5000 ms does not. The limits are only checked when libcurl calls, so a stop can come
    // somewhat late.
    if (!t.head_in) {
        if (t.req->head_timeout && now - t.started > *t.req->head_timeout) t.timed_out = true;
    } else if (t.req->stall_timeout && now - t.last_data > *t.req->stall_timeout) {
        t.timed_out = true;
    }
    // A non-zero result makes easy_perform fail as aborted by a callback; transfer_error turns
    // that into Timeout because timed_out is set.
    return t.timed_out ? 1 : 0;
}

// Takes each piece of the body after libcurl has decoded it. A result other than n makes
// easy_perform fail with CURLE_WRITE_ERROR, so each path that returns 0 also leaves a flag that
// explains it.
size_t on_body(char* ptr, size_t size, size_t nmemb, void* user) {
    auto& t = *static_cast<Transfer*>(user);
    const size_t n = size * nmemb;
    if (!report_headers(t)) return 0;
    t.last_data = std::chrono::steady_clock::now();
    if (t.req->discard_body) {
        t.head_done = true;
        return 0;
    }
    // The view points into libcurl's buffer and is valid only during the call. On this path
    // resp->body stays empty and max_body_bytes is not applied.
    if (t.req->on_data) {
        if (!t.req->on_data(std::string_view(ptr, n))) {
            t.aborted = true;
            return 0;
        }
        return n;
    }
    // Checked before appending, so the stored body never exceeds the limit. With a limit of 1000
    // and 900 bytes held, a piece of 100 is accepted and a piece of 101 ends the transfer.
    if (t.resp->body.size() + n > t.req->max_body_bytes) {
        t.too_large = true;
        return 0;
    }
    t.resp->body.append(ptr, n);
    return n;
}

// libcurl calls this once per complete header line, the status line and the closing blank line
// included. Lines without a colon are accepted and ignored, since returning less than n would fail
// the transfer.
size_t on_header(char* ptr, size_t size, size_t nmemb, void* user) {
    auto& t = *static_cast<Transfer*>(user);
    const size_t n = size * nmemb;
    std::string_view line(ptr, n);
    if (line == "\r\n" || line == "\n") {
        t.head_in = true;
        // The stall clock starts here, so the wait for the first piece of the body counts as a gap
        // too.
        t.last_data = std::chrono::steady_clock::now();
        return n;
    }
    if (line.rfind("HTTP/", 0) == 0) {
        t.resp->headers.clear();  // a new response (after a redirect or 100-continue)
        t.resp->header_list.clear();
        return n;
    }
    auto colon = line.find(':');
    if (colon == std::string_view::npos) return n;
    std::string name = lower_ascii(line.substr(0, colon));
    std::string_view value = line.substr(colon + 1);
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
    while (!value.empty() && (value.back() == '\r' || value.back() == '\n' || value.back() == ' ')) value.remove_suffix(1);
    // The map entry is written first because the next line moves name away.
    t.resp->headers[name] = std::string(value);
    t.resp->header_list.emplace_back(std::move(name), std::string(value));
    return n;
}

// The address, the protocols, TLS verification, the time-outs, the proxy and redirects.
void set_connection_options(CURL* curl, const HttpRequest& req, const std::optional<std::string>& ca_file) {
    const auto& lib = http::curl_library();
    lib.easy_setopt(curl, CURLOPT_URL, req.url.c_str());
    // Keeps libcurl from using signals for its time-outs, which matters when requests run on
    // several threads.
    lib.easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    lib.easy_setopt(curl, CURLOPT_PROTOCOLS_STR, req.https_only ? "https" : "http,https");
    // Redirect targets have their own protocol list; without this line https_only would not cover
    // them.
    lib.easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR, req.https_only ? "https" : "http,https");
    lib.easy_setopt(curl, CURLOPT_FORBID_REUSE, 1L);
    lib.easy_setopt(curl, CURLOPT_FRESH_CONNECT, 1L);
    lib.easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 1L);
    lib.easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 2L);
    // An empty string offers every encoding this libcurl supports and has it decode the reply, so
    // on_body and max_body_bytes see decoded bytes.
    lib.easy_setopt(curl, CURLOPT_ACCEPT_ENCODING, "");
    // Covers the whole transfer, connecting included; 0 means no limit.
    lib.easy_setopt(curl, CURLOPT_TIMEOUT_MS, static_cast<long>(req.timeout.count()));
    if (req.connect_timeout) lib.easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(req.connect_timeout->count()));
    if (ca_file) lib.easy_setopt(curl, CURLOPT_CAINFO, ca_file->c_str());
    // Only an explicit proxy is used; the environment's proxy variables are ignored.
    lib.easy_setopt(curl, CURLOPT_PROXY, req.proxy ? req.proxy->c_str() : "");
    if (req.follow_redirects) {
        lib.easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 1L);
        // An eleventh redirect fails the transfer instead of being followed.
        lib.easy_setopt(curl, CURLOPT_MAXREDIRS, 10L);
    }
}

void set_method_and_body(CURL* curl, const HttpRequest& req) {
    const auto& lib = http::curl_library();
    if (req.method == "GET") {
        lib.easy_setopt(curl, CURLOPT_HTTPGET, 1L);
    } else if (req.method == "HEAD") {
        // A HEAD reply has no body. Sent as a mere custom method name, it would leave libcurl
        // waiting for one.
        lib.easy_setopt(curl, CURLOPT_NOBODY, 1L);
    } else {
        lib.easy_setopt(curl, CURLOPT_CUSTOMREQUEST, req.method.c_str());
    }
    if (req.body) {
        // libcurl keeps this pointer and does not copy the bytes, so req.body must stay unchanged
        // until easy_perform returns. The explicit size lets a body contain NUL bytes.
        lib.easy_setopt(curl, CURLOPT_POSTFIELDS, req.body->data());
        lib.easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req.body->size()));
    }
}

// The request's header lines, with curl's own "Expect" and form type switched off.
curl_slist* request_header_list(const HttpRequest& req) {
    const auto& lib = http::curl_library();
    curl_slist* hdrs = nullptr;
    bool has_expect = false;
    bool has_content_type = false;
    for (const auto& [k, v] : req.headers) {
        std::string line = k + ": " + v;
        hdrs = lib.slist_append(hdrs, line.c_str());
        if (iequals_ascii(k, "expect")) has_expect = true;
        if (iequals_ascii(k, "content-type")) has_content_type = true;
    }
    // A name with a colon and no value tells libcurl to leave out the header it would add itself.
    // The caller's own Expect header is kept. The returned list belongs to the caller and must
    // live until the transfer ends.
    if (!has_expect) hdrs = lib.slist_append(hdrs, "Expect:");
    // A body without a declared type goes out without one (curl would call it a form).
    if (req.body && !has_content_type) hdrs = lib.slist_append(hdrs, "Content-Type:");
    return hdrs;
}

void set_transfer_callbacks(CURL* curl, Transfer& t) {
    const auto& lib = http::curl_library();
    lib.easy_setopt(curl, CURLOPT_WRITEFUNCTION, on_body);
    lib.easy_setopt(curl, CURLOPT_WRITEDATA, &t);
    lib.easy_setopt(curl, CURLOPT_HEADERFUNCTION, on_header);
    lib.easy_setopt(curl, CURLOPT_HEADERDATA, &t);
    // Progress calls are off by default in libcurl, so they are switched on only when there is a
    // limit for on_progress to enforce.
    if (t.req->head_timeout || t.req->stall_timeout) {
        lib.easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
        lib.easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, on_progress);
        lib.easy_setopt(curl, CURLOPT_XFERINFODATA, &t);
    }
}

// The kind and the words of a failed transfer.
HttpError transfer_error(CURLcode rc, const char* errbuf, const Transfer& t) {
    // errbuf holds libcurl's detailed message when it wrote one; an empty buffer falls back to the
    // general text for rc. The flags are tested before rc because a stop by a callback arrives as
    // a generic code. A body over the limit, for example, comes in as CURLE_WRITE_ERROR and leaves
    // as TooLarge, with the status that had arrived.
    std::string msg = errbuf[0] ? std::string(errbuf) : std::string(http::curl_library().easy_strerror(rc));
    HttpErrorKind kind = HttpErrorKind::Other;
    if (t.too_large) kind = HttpErrorKind::TooLarge, msg = "response body too large";
    else if (t.aborted) kind = HttpErrorKind::Aborted;
    else if (t.timed_out) kind = HttpErrorKind::Timeout, msg = t.head_in ? "no data arrived in time" : "no response arrived in time";
    else if (rc == CURLE_OPERATION_TIMEDOUT) kind = HttpErrorKind::Timeout;
    else if (rc == CURLE_COULDNT_CONNECT || rc == CURLE_COULDNT_RESOLVE_HOST || rc == CURLE_COULDNT_RESOLVE_PROXY)
        kind = HttpErrorKind::Connect;
    else if (rc == CURLE_SSL_CONNECT_ERROR || rc == CURLE_PEER_FAILED_VERIFICATION || rc == CURLE_SSL_CACERT_BADFILE)
        kind = HttpErrorKind::Tls;
    else if (rc == CURLE_URL_MALFORMAT || rc == CURLE_UNSUPPORTED_PROTOCOL)
        kind = HttpErrorKind::InvalidUrl;
    return HttpError{kind, std::move(msg), t.resp->status > 0 ? t.resp->status : 0};
}

}  // namespace

std::string_view http_error_kind_name(HttpErrorKind k) {
    switch (k) {
        case HttpErrorKind::Timeout: return "timeout";
        case HttpErrorKind::Connect: return "connect";
        case HttpErrorKind::Tls: return "tls";
        case HttpErrorKind::Aborted: return "aborted";
        case HttpErrorKind::TooLarge: return "too-large";
        case HttpErrorKind::InvalidUrl: return "invalid-url";
        case HttpErrorKind::Other: return "other";
    }
    // Reached only for a value outside the enumerators; without a default case, compilers can warn
    // when a new kind is not handled above.
    return "other";
}

std::string_view http_reason_phrase(long status) {
    switch (status) {
        case 400: return "Bad Request";
        case 401: return "Unauthorized";
        case 403: return "Forbidden";
        case 404: return "Not Found";
        case 405: return "Method Not Allowed";
        case 408: return "Request Timeout";
        case 409: return "Conflict";
        case 410: return "Gone";
        case 413: return "Payload Too Large";
        case 415: return "Unsupported Media Type";
        case 422: return "Unprocessable Entity";
        case 429: return "Too Many Requests";
        case 500: return "Internal Server Error";
        case 501: return "Not Implemented";
        case 502: return "Bad Gateway";
        case 503: return "Service Unavailable";
        case 504: return "Gateway Timeout";
        case 300: return "Multiple Choices";
        case 301: return "Moved Permanently";
        case 302: return "Found";
        case 303: return "See Other";
        case 304: return "Not Modified";
        case 307: return "Temporary Redirect";
        case 308: return "Permanent Redirect";
        default: return "";
    }
}

HttpClient::HttpClient() {
    const auto& cfg = build_config();
    auto it = cfg.find("trustCaFileFromEnv");
    // Only a JSON boolean true enables the variable; the string "true" does not. An empty variable
    // counts as unset.
    if (it != cfg.end() && it->is_boolean() && it->get<bool>()) {
        if (const char* ca = std::getenv("RAVU2_CA_FILE"); ca != nullptr && *ca != '\0') ca_file_ = ca;
    }
    // Tests send the probed sites' traffic to their own servers; a build
    // without test overrides has no such switch.
    const auto overrides = test_overrides();
    if (auto ct = overrides.find("connectTo"); ct != overrides.end() && ct->is_array()) {
        for (const auto& e : *ct)
            if (e.is_string()) connect_to_.push_back(e.get<std::string>());
    }
}

std::expected<HttpResponse, HttpError> HttpClient::send(const HttpRequest& req) const {
    const auto& lib = http::curl_library();
    CURL* curl = lib.easy_init();
    if (curl == nullptr) return std::unexpected(HttpError{HttpErrorKind::Other, "failed to create HTTP handle"});
    HttpResponse resp;
    Transfer t{&req, &resp};
    t.curl = curl;
    // Must outlive the handle that writes to it. The zero first byte is how transfer_error knows
    // that no detail was written.
    char errbuf[CURL_ERROR_SIZE] = {0};

    lib.easy_setopt(curl, CURLOPT_ERRORBUFFER, errbuf);
    set_connection_options(curl, req, ca_file_);
    set_method_and_body(curl, req);
    curl_slist* hdrs = request_header_list(req);
    lib.easy_setopt(curl, CURLOPT_HTTPHEADER, hdrs);
    curl_slist* connect_to = nullptr;
    for (const auto& e : connect_to_) connect_to = lib.slist_append(connect_to, e.c_str());
    if (connect_to) lib.easy_setopt(curl, CURLOPT_CONNECT_TO, connect_to);
    set_transfer_callbacks(curl, t);

    CURLcode rc = lib.easy_perform(curl);
    // A reply without a body never reaches on_body, so its head is reported here. This needs the
    // handle and must come before easy_cleanup.
    const bool head_accepted = report_headers(t);
    // A head refused after a complete transfer must still fail. The code is changed to the one a
    // refusal in on_body gives, and t.aborted makes the kind Aborted.
    if (rc == CURLE_OK && !head_accepted) rc = CURLE_WRITE_ERROR;
    lib.easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &resp.status);
    char* eff = nullptr;
    lib.easy_getinfo(curl, CURLINFO_EFFECTIVE_URL, &eff);
    // The text belongs to the handle, so it is copied before the cleanup. The two lists are also
    // released only now, because libcurl reads them during the transfer without copying them.
    if (eff) resp.effective_url = eff;
    lib.slist_free_all(hdrs);
    lib.slist_free_all(connect_to);
    lib.easy_cleanup(curl);

    if (rc == CURLE_OK || (rc == CURLE_WRITE_ERROR && t.head_done)) return resp;
    return std::unexpected(transfer_error(rc, errbuf, t));
}

}  // namespace ravu2
