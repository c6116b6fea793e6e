/*
 * Loads libcurl at run time and fills a table of function pointers, so the program does not link
 * against it. The table is built on the first call of curl_library and kept for the life of the
 * process; a missing library or symbol ends the process. The URL helpers below reach libcurl
 * through that table.
 */
#include "http/curl_library.hpp"

#include <dlfcn.h>

#include <cstdio>
#include <cstdlib>

namespace ravu2::http {
namespace {

// The soname libcurl has carried since 7.16.
constexpr const char* kLibrary = "libcurl.so.4";

// dlerror may return null, hence the fallback text. _Exit skips exit handlers and static
// destructors.
[[noreturn]] void unavailable(const char* what) {
    const char* why = dlerror();
    std::fprintf(stderr, "%s: %s\n", what, why ? why : "not found");
    std::fflush(stderr);
    std::_Exit(127);
}

// The cast checks nothing: the slot's declared type must match the real signature of the named
// function.
template <typename Fn>
void bind(void* handle, Fn& slot, const char* name) {
    void* symbol = dlsym(handle, name);
    if (symbol == nullptr) unavailable(name);
    slot = reinterpret_cast<Fn>(symbol);
}

CurlLibrary load() {
    // RTLD_NOW brings unresolved symbols to light here rather than at a later call. The handle is
    // not closed, as the bound pointers need the library to stay loaded.
    void* handle = dlopen(kLibrary, RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) unavailable(kLibrary);
    CurlLibrary lib{};
    CURLcode (*global_init)(long) = nullptr;
    bind(handle, global_init, "curl_global_init");
    bind(handle, lib.easy_init, "curl_easy_init");
    bind(handle, lib.easy_setopt, "curl_easy_setopt");
    bind(handle, lib.easy_perform, "curl_easy_perform");
    bind(handle, lib.easy_getinfo, "curl_easy_getinfo");
    bind(handle, lib.easy_cleanup, "curl_easy_cleanup");
    bind(handle, lib.easy_strerror, "curl_easy_strerror");
    bind(handle, lib.slist_append, "curl_slist_append");
    bind(handle, lib.slist_free_all, "curl_slist_free_all");
    bind(handle, lib.url, "curl_url");
    bind(handle, lib.url_cleanup, "curl_url_cleanup");
    bind(handle, lib.url_set, "curl_url_set");
    bind(handle, lib.url_get, "curl_url_get");
    bind(handle, lib.url_strerror, "curl_url_strerror");
    bind(handle, lib.free, "curl_free");
    // Once, before any other call and before a second thread can use the library.
    global_init(CURL_GLOBAL_DEFAULT);
    return lib;
}

}  // namespace

const CurlLibrary& curl_library() {
    static const CurlLibrary lib = load();  // thread-safe first use
    return lib;
}

std::expected<CurlUrl, CURLUcode> parse_curl_url_or_code(const std::string& text, unsigned int flags) {
    CurlUrl url(curl_library().url());
    // A null handle carries no code of its own, so it is reported as out of memory.
    if (!url) return std::unexpected(CURLUE_OUT_OF_MEMORY);
    if (CURLUcode rc = curl_library().url_set(url.get(), CURLUPART_URL, text.c_str(), flags); rc != CURLUE_OK)
        return std::unexpected(rc);
    return url;
}

// For callers that don't need the reason: any failure becomes a null handle.
CurlUrl parse_curl_url(const std::string& text, unsigned int flags) {
    return parse_curl_url_or_code(text, flags).value_or(nullptr);
}

// A part that is absent and a failed read both give nullopt.
std::optional<std::string> curl_url_part(const CURLU* url, CURLUPart part, unsigned int flags) {
    char* value = nullptr;
    if (curl_library().url_get(url, part, &value, flags) != CURLUE_OK || value == nullptr) return std::nullopt;
    std::string out(value);
    // The text was allocated by libcurl and must go back through its own free, after the copy is
    // made.
    curl_library().free(value);
    return out;
}

}  // namespace ravu2::http
