#include "http/http_client.hpp"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <mutex>

#include <curl/curl.h>

#include "core/build_config.hpp"

namespace ravu2 {
namespace {

struct Transfer {
    const HttpRequest* req;
    HttpResponse* resp;
    bool too_large = false;
    bool aborted = false;
    bool headers_reported = false;
    bool head_done = false;
    CURL* curl = nullptr;
};

void report_headers(Transfer& t) {
    if (t.headers_reported || !t.req->on_headers) return;
    t.headers_reported = true;
    long status = 0;
    curl_easy_getinfo(t.curl, CURLINFO_RESPONSE_CODE, &status);
    curl_off_t len = -1;
    curl_easy_getinfo(t.curl, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &len);
    t.req->on_headers(status, len >= 0 ? std::optional<long long>(len) : std::nullopt);
}

size_t on_body(char* ptr, size_t size, size_t nmemb, void* user) {
    auto& t = *static_cast<Transfer*>(user);
    const size_t n = size * nmemb;
    report_headers(t);
    if (t.req->discard_body) {
        t.head_done = true;
        return 0;
    }
    if (t.req->on_data) {
        if (!t.req->on_data(std::string_view(ptr, n))) {
            t.aborted = true;
            return 0;
        }
        return n;
    }
    if (t.resp->body.size() + n > t.req->max_body_bytes) {
        t.too_large = true;
        return 0;
    }
    t.resp->body.append(ptr, n);
    return n;
}

size_t on_header(char* ptr, size_t size, size_t nmemb, void* user) {
    auto& t = *static_cast<Transfer*>(user);
    const size_t n = size * nmemb;
    std::string_view line(ptr, n);
    if (line.rfind("HTTP/", 0) == 0) {
        t.resp->headers.clear();  // a new response (after a redirect or 100-continue)
        t.resp->header_list.clear();
        return n;
    }
    auto colon = line.find(':');
    if (colon == std::string_view::npos) return n;
    std::string name(line.substr(0, colon));
    std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return std::tolower(c); });
    std::string_view value = line.substr(colon + 1);
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
    while (!value.empty() && (value.back() == '\r' || value.back() == '\n' || value.back() == ' ')) value.remove_suffix(1);
    t.resp->headers[name] = std::string(value);
    t.resp->header_list.emplace_back(std::move(name), std::string(value));
    return n;
}

std::once_flag g_curl_init;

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
    return "other";
}

HttpClient::HttpClient() {
    std::call_once(g_curl_init, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
    const auto& cfg = build_config();
    auto it = cfg.find("trustCaFileFromEnv");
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
    CURL* curl = curl_easy_init();
    if (curl == nullptr) return std::unexpected(HttpError{HttpErrorKind::Other, "failed to create HTTP handle"});
    HttpResponse resp;
    Transfer t{&req, &resp};
    t.curl = curl;
    char errbuf[CURL_ERROR_SIZE] = {0};

    curl_easy_setopt(curl, CURLOPT_URL, req.url.c_str());
    curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, errbuf);
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(curl, CURLOPT_FORBID_REUSE, 1L);
    curl_easy_setopt(curl, CURLOPT_FRESH_CONNECT, 1L);
    curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 2L);
    curl_easy_setopt(curl, CURLOPT_ACCEPT_ENCODING, "");
    curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, static_cast<long>(req.timeout.count()));
    if (req.connect_timeout) curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(req.connect_timeout->count()));
    if (ca_file_) curl_easy_setopt(curl, CURLOPT_CAINFO, ca_file_->c_str());
    // Only an explicit proxy is used; the environment's proxy variables are ignored.
    curl_easy_setopt(curl, CURLOPT_PROXY, req.proxy ? req.proxy->c_str() : "");
    if (req.follow_redirects) {
        curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 1L);
        curl_easy_setopt(curl, CURLOPT_MAXREDIRS, 10L);
    }

    if (req.method == "GET") {
        curl_easy_setopt(curl, CURLOPT_HTTPGET, 1L);
    } else if (req.method == "HEAD") {
        curl_easy_setopt(curl, CURLOPT_NOBODY, 1L);
    } else {
        curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, req.method.c_str());
    }
    if (req.body) {
        curl_easy_setopt(curl, CURLOPT_POSTFIELDS, req.body->data());
        curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req.body->size()));
    }

    curl_slist* hdrs = nullptr;
    bool has_expect = false;
    bool has_content_type = false;
    for (const auto& [k, v] : req.headers) {
        std::string line = k + ": " + v;
        hdrs = curl_slist_append(hdrs, line.c_str());
        if (k.size() == 6 && std::equal(k.begin(), k.end(), "expect", [](char a, char b) { return std::tolower(static_cast<unsigned char>(a)) == b; })) has_expect = true;
        if (k.size() == 12 && std::equal(k.begin(), k.end(), "content-type", [](char a, char b) { return std::tolower(static_cast<unsigned char>(a)) == b; })) has_content_type = true;
    }
    if (!has_expect) hdrs = curl_slist_append(hdrs, "Expect:");
    // A body without a declared type goes out without one (curl would call it a form).
    if (req.body && !has_content_type) hdrs = curl_slist_append(hdrs, "Content-Type:");
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, hdrs);
    curl_slist* connect_to = nullptr;
    for (const auto& e : connect_to_) connect_to = curl_slist_append(connect_to, e.c_str());
    if (connect_to) curl_easy_setopt(curl, CURLOPT_CONNECT_TO, connect_to);
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, on_body);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &t);
    curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, on_header);
    curl_easy_setopt(curl, CURLOPT_HEADERDATA, &t);

    CURLcode rc = curl_easy_perform(curl);
    report_headers(t);
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &resp.status);
    char* eff = nullptr;
    curl_easy_getinfo(curl, CURLINFO_EFFECTIVE_URL, &eff);
    if (eff) resp.effective_url = eff;
    curl_slist_free_all(hdrs);
    curl_slist_free_all(connect_to);
    curl_easy_cleanup(curl);

    if (rc == CURLE_OK || (rc == CURLE_WRITE_ERROR && t.head_done)) return resp;
    std::string msg = errbuf[0] ? std::string(errbuf) : std::string(curl_easy_strerror(rc));
    HttpErrorKind kind = HttpErrorKind::Other;
    if (t.too_large) kind = HttpErrorKind::TooLarge, msg = "response body too large";
    else if (t.aborted) kind = HttpErrorKind::Aborted;
    else if (rc == CURLE_OPERATION_TIMEDOUT) kind = HttpErrorKind::Timeout;
    else if (rc == CURLE_COULDNT_CONNECT || rc == CURLE_COULDNT_RESOLVE_HOST || rc == CURLE_COULDNT_RESOLVE_PROXY)
        kind = HttpErrorKind::Connect;
    else if (rc == CURLE_SSL_CONNECT_ERROR || rc == CURLE_PEER_FAILED_VERIFICATION || rc == CURLE_SSL_CACERT_BADFILE)
        kind = HttpErrorKind::Tls;
    else if (rc == CURLE_URL_MALFORMAT || rc == CURLE_UNSUPPORTED_PROTOCOL)
        kind = HttpErrorKind::InvalidUrl;
    return std::unexpected(HttpError{kind, std::move(msg), resp.status > 0 ? resp.status : 0});
}

}  // namespace ravu2
