/*
 * Formats times and JSON, builds failure details, looks up the desktop folder, searches text for
 * credentials and writes owner-only files. The functions are independent and keep no state between
 * calls. Failures come back as error text, except in pretty_json, which lets the JSON library's
 * exception through.
 */
#include "diagnostics/export_files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <ctime>

namespace ravu2::diagnostics {

std::string rfc3339_now_utc() {
    using namespace std::chrono;
    const auto now = system_clock::now();
    const auto secs = time_point_cast<seconds>(now);
    const auto nanos = duration_cast<nanoseconds>(now - secs).count();
    const std::time_t t = system_clock::to_time_t(secs);
    std::tm tm{};
    gmtime_r(&t, &tm);
    char buf[32];
    std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm);
    std::string out(buf);
    if (nanos != 0) {
        char frac[16];
        std::snprintf(frac, sizeof frac, "%09lld", static_cast<long long>(nanos));
        std::string f(frac);
        // The fraction is cut to the shortest group of three digits that loses nothing: 120000000
        // ns gives "120", 120450000 gives "120450", and 120450001 keeps all nine digits.
        if (f.substr(3) == "000000") f.resize(3);
        else if (f.substr(6) == "000") f.resize(6);
        out += "." + f;
    }
    return out + "+00:00";
}

std::string local_file_stamp() {
    const std::time_t t = std::time(nullptr);
    std::tm tm{};
    localtime_r(&t, &tm);
    char buf[32];
    std::strftime(buf, sizeof buf, "%Y%m%d_%H%M%S", &tm);
    return buf;
}

std::string pretty_json(const json& value) { return value.dump(2, ' ', false, json::error_handler_t::strict); }

json export_failure_cause(std::string_view cause, std::optional<std::string> detail) {
    json details{{"reason", std::string(cause)}};
    if (detail) details["detail"] = std::move(*detail);
    return details;
}

std::expected<std::filesystem::path, std::string> desktop_folder(App& app) {
    auto dir = app.dir(AppDir::Desktop);
    if (!dir) return std::unexpected(std::string("unknown path"));
    return *dir;
}

namespace {
bool word_byte(char c) {
    const auto u = static_cast<unsigned char>(c);
    return std::isalnum(u) != 0 || u >= 0x80;
}
}  // namespace

std::size_t find_credential_token(std::string_view text, std::string_view credential, std::size_t from) {
    if (credential.empty()) return std::string_view::npos;
    // Resumes one byte after a rejected match, so a later or overlapping one is still found: in
    // "demography demo" the match at 0 fails and 11 is returned.
    for (auto at = text.find(credential, from); at != std::string_view::npos; at = text.find(credential, at + 1)) {
        const auto end = at + credential.size();
        const bool open_start = at == 0 || !word_byte(text[at - 1]) || !word_byte(credential.front());
        const bool open_end = end == text.size() || !word_byte(text[end]) || !word_byte(credential.back());
        if (open_start && open_end) return at;
    }
    return std::string_view::npos;
}

std::optional<std::string> write_private_file(const std::filesystem::path& path, std::string_view bytes) {
    // The mode applies to a newly created file, so fchmod then sets it on one that already
    // existed. O_NOFOLLOW makes the open fail if the last path component is a symbolic link.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return std::string(std::strerror(errno));
    ::fchmod(fd, 0600);
    std::size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            // Saved before close, which may overwrite errno.
            const std::string err = std::strerror(errno);
            ::close(fd);
            return err;
        }
        done += static_cast<std::size_t>(n);
    }
    // Some file systems report a failed write as late as close, so its result counts too.
    if (::close(fd) != 0) return std::string(std::strerror(errno));
    return std::nullopt;
}

}  // namespace ravu2::diagnostics
