#pragma once

// libcurl is loaded the first time a request is sent or a URL is parsed, not
// with the program: with the libraries it brings (TLS, LDAP, SSH, RTMP, ...)
// it added about 9 ms of symbol binding before `main` on every start.

#include <expected>
#include <memory>
#include <optional>
#include <string>

#define CURL_DISABLE_TYPECHECK  // calls go through the table below
#include <curl/curl.h>

namespace ravu2::http {

// The libcurl functions this program calls, bound from the loaded library.
struct CurlLibrary {
    CURL* (*easy_init)();
    CURLcode (*easy_setopt)(CURL*, CURLoption, ...);
    CURLcode (*easy_perform)(CURL*);
    CURLcode (*easy_getinfo)(CURL*, CURLINFO, ...);
    void (*easy_cleanup)(CURL*);
    const char* (*easy_strerror)(CURLcode);
    curl_slist* (*slist_append)(curl_slist*, const char*);
    void (*slist_free_all)(curl_slist*);
    CURLU* (*url)();
    void (*url_cleanup)(CURLU*);
    CURLUcode (*url_set)(CURLU*, CURLUPart, const char*, unsigned int);
    CURLUcode (*url_get)(const CURLU*, CURLUPart, char**, unsigned int);
    const char* (*url_strerror)(CURLUcode);
    void (*free)(void*);
};

// The library, loaded and initialised (`curl_global_init`) on the first call
// from any thread. Without it nothing here can work: a library that cannot be
// loaded ends the program with the loader's message, as a missing library
// named by the executable would have at start.
const CurlLibrary& curl_library();

struct CurlUrlCleanup {
    void operator()(CURLU* url) const { curl_library().url_cleanup(url); }
};
using CurlUrl = std::unique_ptr<CURLU, CurlUrlCleanup>;

// `text` parsed with libcurl's URL flags, or libcurl's code for why it was refused.
std::expected<CurlUrl, CURLUcode> parse_curl_url_or_code(const std::string& text, unsigned int flags);

// The same, null when it is refused.
CurlUrl parse_curl_url(const std::string& text, unsigned int flags);

// One part of a parsed URL; nothing when the URL has no such part.
std::optional<std::string> curl_url_part(const CURLU* url, CURLUPart part, unsigned int flags = 0);

}  // namespace ravu2::http
