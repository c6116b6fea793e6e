// g++ 12 reports a false mismatched-new-delete on asio coroutine frames.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "updates/installer_download.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>

#include <spdlog/spdlog.h>

#include "crypto/crypto.hpp"
#include "core/text.hpp"

namespace ravu2::updates {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// How much of the start of the body is collected and searched for signs of a web page.
constexpr std::size_t kSniffBytes = 512;
constexpr std::string_view kDefaultName = "app_update_installer.deb";

// Compares without regard to ASCII case and expects the part before the first dot. "com1" and
// "LPT9" match, "com0" and "com10" do not.
bool is_device_name(std::string_view stem) {
    const std::string up = [&] {
        std::string u(stem);
        for (char& c : u)
            if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
        return u;
    }();
    if (up == "CON" || up == "PRN" || up == "AUX" || up == "NUL") return true;
    return up.size() == 4 && (up.starts_with("COM") || up.starts_with("LPT")) && up[3] >= '1' && up[3] <= '9';
}


// The header's value when every byte is visible ASCII or a tab.
std::optional<std::string> visible_header(const HttpResponse& head, const char* name) {
    auto it = head.headers.find(name);
    if (it == head.headers.end()) return std::nullopt;
    for (unsigned char c : it->second)
        if (c != '\t' && (c < 0x20 || c > 0x7E)) return std::nullopt;
    return it->second;
}

// The result has two characters per byte, and more than 16 bytes are cut to 16. The caller's 8
// bytes give 16 characters.
std::string random_hex(std::size_t bytes) {
    std::array<unsigned char, 16> buf{};
    bytes = std::min(bytes, buf.size());
    if (!crypto::fill_random(std::span<unsigned char>(buf.data(), bytes))) {
        // No system random: fall back to the clock, still never a fixed name.
        const auto t = static_cast<std::uint64_t>(Clock::now().time_since_epoch().count());
        std::memcpy(buf.data(), &t, std::min(bytes, sizeof t));
    }
    return crypto::hex_lower(std::span<const unsigned char>(buf.data(), bytes));
}

std::string errno_text(int err) { return std::strerror(err); }

// The streaming state of one call; lives on the blocking pool's stack.
struct Stream {
    App* app = nullptr;
    const std::atomic<bool>* cancel = nullptr;
    std::uint64_t task_id = 0;
    // Empty as long as this call has created no file; remove_temp relies on that.
    fs::path temp_path;
    int fd = -1;
    bool head_seen = false;
    std::optional<std::string> content_type;
    // The announced length, or 0 when the server gave none that could be read.
    std::uint64_t total = 0;
    std::uint64_t downloaded = 0;
    std::string sniff;
    bool sniff_done = false;
    Clock::time_point last_progress{};
    std::uint64_t bytes_at_last = 0;
    crypto::Sha256Stream digest;
    // Set by on_head and on_data before they return false, which stops the transfer;
    // stream_to_temp then reports it instead of the client's own error.
    std::optional<AppError> error;

    json type_details() const { return json{{"contentType", content_type ? json(*content_type) : json(nullptr)}}; }

    AppError not_installer(const char* message) const {
        return app_error("UPDATE_DOWNLOAD_NOT_INSTALLER", message, type_details());
    }

    // Can be called at any stage: a closed descriptor or an empty path is skipped, and both are
    // reset, so a second call does nothing.
    void remove_temp() {
        if (fd >= 0) ::close(fd);
        fd = -1;
        if (!temp_path.empty()) ::unlink(temp_path.c_str());
        temp_path.clear();
    }

    void progress() {
        const auto now = Clock::now();
        const auto elapsed = now - last_progress;
        const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count();
        // Events come at least 300 ms apart, except that the piece which completes the announced
        // length is reported at once, so that the display can reach 100.
        if (ms <= 299 && downloaded != total) return;
        const double secs = std::chrono::duration<double>(elapsed).count();
        // The speed covers only the time since the last event: 307200 bytes in 0.3 s give 1024000
        // bytes per second. An unknown total leaves the percentage at 0.
        const double speed = secs > 0 ? static_cast<double>(downloaded - bytes_at_last) / secs : 0.0;
        const double pct = total == 0 ? 0.0 : static_cast<double>(downloaded) / static_cast<double>(total) * 100.0;
        // Converting a double outside the target's range is undefined, so the ends are handled
        // first. The negated comparison also turns NaN into 0, and the large constant rounds to
        // 2^64, the first value that no longer fits.
        const auto clamp_u64 = [](double v) -> std::uint64_t {
            if (!(v > 0)) return 0;
            if (v >= 18446744073709551615.0) return std::numeric_limits<std::uint64_t>::max();
            return static_cast<std::uint64_t>(v);
        };
        app->emit(kProgressEvent, json{{"downloadedBytes", downloaded},
                                       {"progress", std::min<std::uint64_t>(clamp_u64(pct), 4294967295ULL)},
                                       {"speedBytesPerSec", clamp_u64(speed)},
                                       {"taskId", task_id},
                                       {"totalBytes", total}});
        last_progress = now;
        bytes_at_last = downloaded;
    }

    // Status and content type are checked before the temporary file exists.
    bool on_head(const HttpResponse& head, const fs::path& dir, const std::string& file_name, std::uint64_t generation) {
        head_seen = true;
        if (head.status < 200 || head.status > 299) {
            std::string text = std::to_string(head.status);
            if (auto phrase = http_reason_phrase(head.status); !phrase.empty()) text += " " + std::string(phrase);
            error = app_error("UPDATE_DOWNLOAD_FAILED", "HTTP status " + text);
            return false;
        }
        content_type = visible_header(head, "content-type");
        // No body has arrived yet, so only the header is judged here; on_data repeats the check
        // with the first bytes.
        if (looks_like_html_response(content_type, {})) {
            error = not_installer("Update URL returned a web page instead of an installer package");
            return false;
        }
        // The whole value must be a number: "123abc" leaves total at 0, which also turns off the
        // length check at the end of the body.
        if (auto len = visible_header(head, "content-length")) {
            std::uint64_t v = 0;
            auto [p, ec] = std::from_chars(len->data(), len->data() + len->size(), v);
            if (ec == std::errc() && p == len->data() + len->size()) total = v;
        }
        // Created exclusively under a name nobody can guess, never through a link.
        const fs::path path = dir / (file_name + "." + std::to_string(generation) + "." + random_hex(8) + ".tmp");
        // O_EXCL makes the call fail when the name exists already. The file lies in the same
        // folder as the final one, so the later rename stays within one directory.
        fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
        if (fd < 0) {
            error = app_error("UPDATE_DOWNLOAD_FAILED", "Failed to create temp file: " + errno_text(errno));
            return false;
        }
        // Stored only after the open succeeded, so remove_temp cannot delete a file that this call
        // did not create.
        temp_path = path;
        // The clock starts here so that the wait for the response head does not lower the first
        // speed value.
        last_progress = Clock::now();
        return true;
    }

    // Takes each piece through cancel check, web page check, write, digest and count, in that
    // order. The cancel flag is read once per piece, so a cancel takes effect when the next one
    // arrives.
    bool on_data(std::string_view piece) {
        if (cancel->load()) {
            error = app_error("UPDATE_DOWNLOAD_CANCELED", "Download canceled by user");
            return false;
        }
        if (!sniff_done) {
            // sniff never grows past 512 bytes, so the subtraction cannot wrap. Collecting across
            // pieces finds a marker that is split, such as "<ht" followed by "ml".
            sniff.append(piece.substr(0, kSniffBytes - sniff.size()));
            if (looks_like_html_response(content_type, sniff)) {
                error = not_installer("Update URL returned a web page instead of an installer package");
                return false;
            }
            sniff_done = sniff.size() >= kSniffBytes;
        }
        std::string_view rest = piece;
        while (!rest.empty()) {
            // write() may take fewer bytes than offered; the loop goes on with what is left.
            const ssize_t n = ::write(fd, rest.data(), rest.size());
            if (n < 0 && errno == EINTR) continue;
            // A result of 0 is treated as an error, since trying again could loop without end.
            if (n <= 0) {
                error = app_error("UPDATE_DOWNLOAD_FAILED",
                                  "Write error: " + (n == 0 ? std::string("no byte was written") : errno_text(errno)));
                return false;
            }
            rest.remove_prefix(static_cast<std::size_t>(n));
        }
        // Digest and count follow the complete write, so they cover exactly the bytes handed to
        // the file.
        digest.update(piece);
        downloaded += piece.size();
        progress();
        return true;
    }
};

// Cuts to full seconds: 1500 ms gives "1".
std::string whole_seconds(std::chrono::milliseconds d) {
    return std::to_string(std::chrono::duration_cast<std::chrono::seconds>(d).count());
}

// The blocking part: request, stream, end-of-body checks. On success the
// temporary file is complete and closed.
Result<std::pair<fs::path, std::string>> stream_to_temp(App& app, const DownloadLimits& limits, const std::string& url,
                                                         const std::atomic<bool>& cancel, std::uint64_t generation,
                                                         std::uint64_t task_id, const fs::path& dir,
                                                         const std::string& file_name) {
    // The callbacks below hold references to s, which works because send() returns only when the
    // transfer is over.
    Stream s;
    s.app = &app;
    s.cancel = &cancel;
    s.task_id = task_id;

    HttpRequest req;
    req.url = url;
    req.https_only = true;
    req.follow_redirects = true;
    req.timeout = std::chrono::milliseconds(0);  // no total limit: the head and stall limits apply
    req.head_timeout = limits.response_timeout;
    req.stall_timeout = limits.stall_timeout;
    req.on_head = [&](const HttpResponse& head) { return s.on_head(head, dir, file_name, generation); };
    req.on_data = [&](std::string_view piece) { return s.on_data(piece); };
    auto sent = app.state().http_client->send(req);

    if (!sent) {
        AppError err;
        // The order decides which message the user sees. A cancel comes first once the file is
        // open, even if the client reports a timeout; then the reason left by a callback; then the
        // client's error, worded by whether the head had arrived.
        if (s.fd >= 0 && cancel.load()) err = app_error("UPDATE_DOWNLOAD_CANCELED", "Download canceled by user");
        else if (s.error) err = *s.error;
        else if (sent.error().kind == HttpErrorKind::Timeout && !s.head_seen)
            err = app_error("UPDATE_DOWNLOAD_FAILED",
                            "Connection timed out after " + whole_seconds(limits.response_timeout) + " seconds");
        else if (sent.error().kind == HttpErrorKind::Timeout)
            err = app_error("UPDATE_DOWNLOAD_FAILED",
                            "Download stalled for more than " + whole_seconds(limits.stall_timeout) + " seconds");
        else if (!s.head_seen) err = app_error("UPDATE_DOWNLOAD_FAILED", "Network error: " + sent.error().message);
        else err = app_error("UPDATE_DOWNLOAD_FAILED", "Stream error: " + sent.error().message);
        s.remove_temp();
        return std::unexpected(std::move(err));
    }
    // A good status with no body passes both callbacks, so it is caught here, before the length
    // check.
    if (s.downloaded == 0) {
        s.remove_temp();
        return std::unexpected(s.not_installer("Update URL returned an empty response instead of an installer package"));
    }
    // With 1000 bytes announced and 900 received the download fails; without an announced length
    // there is nothing to compare.
    if (s.total != 0 && s.total != s.downloaded) {
        s.remove_temp();
        return fail("UPDATE_DOWNLOAD_FAILED", "Download ended early: got " + std::to_string(s.downloaded) + " of " +
                                                  std::to_string(s.total) + " bytes");
    }
    // The data must be on disk before the rename, or a crash could leave the final name on an
    // incomplete file. errno is turned into text first because the cleanup may overwrite it.
    if (::fsync(s.fd) != 0) {
        const std::string why = errno_text(errno);
        s.remove_temp();
        return fail("UPDATE_DOWNLOAD_FAILED", "Flush error: " + why);
    }
    ::close(s.fd);
    // Marks the descriptor as closed: if the digest fails, remove_temp would otherwise close the
    // same number again, which may belong to another file by then.
    s.fd = -1;
    auto digest = s.digest.hex_final();
    if (!digest) {
        s.remove_temp();
        return fail("UPDATE_DOWNLOAD_FAILED", "Flush error: the SHA-256 digest could not be computed");
    }
    // From here the caller owns the temporary file and has to rename or delete it.
    return std::pair{s.temp_path, std::move(*digest)};
}

}  // namespace

// Takes what follows the last slash, up to a question mark, and replaces characters outside
// letters, digits, '-', '.' and '_'. "/dl/my app.deb?v=2" gives "my_app.deb". Percent escapes are
// not decoded: "my%20app.deb" gives "my_20app.deb".
std::string installer_file_name_from_url(std::string_view url) {
    std::string_view last = url.substr(url.rfind('/') == std::string_view::npos ? 0 : url.rfind('/') + 1);
    last = last.substr(0, last.find('?'));
    std::string name;
    for (std::size_t i = 0; i < last.size(); ++i) {
        const unsigned char c = static_cast<unsigned char>(last[i]);
        if (c >= 0x80) {
            // One '_' per character, not per byte.
            if ((c & 0xC0) != 0x80) name += '_';
            continue;
        }
        const bool keep = std::isalnum(c) != 0 || c == '-' || c == '.' || c == '_';
        name += keep ? static_cast<char>(c) : '_';
    }
    // Dots at both ends go, so the result is neither a hidden file nor "..". A name made only of
    // dots ends up empty and gets the default name below.
    const auto trim = [](char c) { return c == '.' || c == ' '; };
    while (!name.empty() && trim(name.front())) name.erase(name.begin());
    while (!name.empty() && trim(name.back())) name.pop_back();
    // Only the part before the first dot counts: "con.tar.deb" becomes "_con.tar.deb".
    if (is_device_name(std::string_view(name).substr(0, name.find('.')))) name.insert(name.begin(), '_');
    if (name.empty() || name == "." || name == "..") return std::string(kDefaultName);
    return name;
}

// Either sign is enough: the declared type or the start of the body. The type is compared as a
// prefix, so "text/html; charset=utf-8" matches too. A missing type leaves the decision to the
// body, an empty body to the type.
bool looks_like_html_response(const std::optional<std::string>& content_type, std::string_view body_start) {
    if (content_type) {
        const std::string t = lower_ascii(trim_view(*content_type));
        if (t.starts_with("text/html") || t.starts_with("application/xhtml+xml")) return true;
    }
    // The cut at 512 bytes may fall inside a multi-byte character, so the text is made valid UTF-8
    // first.
    const std::string text = to_valid_utf8(body_start.substr(0, kSniffBytes));
    std::string_view v = text;
    constexpr std::string_view kBom = "\xEF\xBB\xBF";
    while (v.starts_with(kBom)) v.remove_prefix(kBom.size());
    // 16 bytes are enough, as the longest marker, "<!doctype html", has 14. Byte order marks and
    // surrounding blanks are gone by then.
    const std::string head = lower_ascii(trim_view(v).substr(0, 16));
    for (std::string_view marker : {"<!doctype html", "<html", "<head", "<body", "<?xml"})
        if (head.starts_with(marker)) return true;
    return false;
}

// Streams to a temporary file on the blocking pool, then takes the download lock and renames the
// file if this task is still the current one. Limits, url and cancel are taken by value so that
// they live in the coroutine frame while it is suspended.
Task<Result<DownloadedInstaller>> perform_single_update_download(App& app, DownloadLimits limits, std::string url,
                                                                 std::shared_ptr<std::atomic<bool>> cancel,
                                                                 std::uint64_t generation, std::uint64_t task_id) {
    auto dir = app.dir(AppDir::Download);
    if (!dir) co_return fail("UPDATE_DOWNLOAD_FAILED", "Failed to resolve download directory: no download folder is known");
    const std::string file_name = installer_file_name_from_url(url);
    const fs::path final_path = *dir / file_name;

    // The references point into the coroutine frame, which stays in place because the co_await
    // below waits for the work to end.
    auto work = [&app, &limits, &url, &cancel, generation, task_id, &dir, &file_name]()
        -> Result<std::pair<fs::path, std::string>> {
        // A desktop may name a download folder that does not exist yet (or have
        // none at all): it is made like any user folder (0755 less the umask).
        std::error_code ec;
        if (!fs::is_directory(*dir, ec)) {
            fs::create_directories(dir->parent_path(), ec);
            if (ec) return fail("UPDATE_DOWNLOAD_FAILED", "Failed to resolve download directory: " + ec.message());
            // EEXIST is accepted because another process may have made the folder since the check
            // above.
            if (::mkdir(dir->c_str(), 0755) != 0 && errno != EEXIST)
                return fail("UPDATE_DOWNLOAD_FAILED", "Failed to resolve download directory: " + errno_text(errno));
        }
        return stream_to_temp(app, limits, url, *cancel, generation, task_id, *dir, file_name);
    };
    auto streamed = co_await app.blocking(std::move(work));
    if (!streamed) co_return std::unexpected(streamed.error());
    const fs::path temp_path = streamed->first;

    auto& state = app.state();
    // Taken only after the transfer, so a long download does not hold up others. The guard lives
    // to the end of the function and covers both the check and the rename.
    auto guard = co_await state.update_download_lock.acquire();
    // Catches a cancel that came after the last piece, and a newer task that has changed the
    // generation in the meantime.
    if (cancel->load() || state.update_generation.load() != generation) {
        ::unlink(temp_path.c_str());
        co_return fail("UPDATE_DOWNLOAD_CANCELED", "Download superseded by a newer task");
    }
    // rename() replaces an older package of the same name (or a link standing there) in one step.
    if (::rename(temp_path.c_str(), final_path.c_str()) != 0) {
        // Read before unlink(), which may change errno.
        const std::string why = errno_text(errno);
        ::unlink(temp_path.c_str());
        co_return fail("UPDATE_DOWNLOAD_FAILED", "Rename file error: " + why);
    }
    // The digest was computed while streaming; the file is not read again after the rename.
    co_return DownloadedInstaller{final_path, std::move(streamed->second)};
}

}  // namespace ravu2::updates
