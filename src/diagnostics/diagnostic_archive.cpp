/*
 * Exports logs, a context snapshot, the event timeline and a manifest as one ZIP in the desktop
 * folder, with known credentials removed from the log text. Adding an entry merely registers a
 * StreamSource; zip_close later pulls the bytes, and for log files they pass through
 * SecretScrubber on the way. Each LogFileSource counts its bytes in a shared LogEntryProgress and
 * reports a read failure in the shared ArchiveRun. The manifest's late lines read those counts, so
 * it must be the last entry, and scrubber and manifest must live until zip_close has returned.
 */
#include "diagnostics/diagnostic_archive.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <memory>
#include <tuple>

#include "core/build_config.hpp"
#include "core/diagnostic_timeline.hpp"
#include "diagnostics/export_files.hpp"
#include "diagnostics/live_config.hpp"
#include "health_observer/health_observer.hpp"
#include "network_env/network_env.hpp"
#include "store/login_store.hpp"
#include "core/text.hpp"
#include "vpn_process/vpn_process.hpp"

namespace ravu2::diagnostics {
namespace {

namespace fs = std::filesystem;
constexpr const char* kArchiveFailed = "DIAGNOSTIC_EXPORT_FAILED";
constexpr std::size_t kChunk = 64 * 1024;

// Checks the pattern of lead and continuation bytes, not the value a sequence decodes to.
bool valid_utf8(std::string_view s) {
    std::size_t i = 0;
    while (i < s.size()) {
        const auto c = static_cast<unsigned char>(s[i]);
        // The top bits select the length: 0xC3 >> 5 is 6, so two bytes. A continuation byte in
        // lead position matches no case and gives 0, which is refused.
        std::size_t n = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
        if (n == 0 || i + n > s.size()) return false;
        for (std::size_t k = 1; k < n; ++k)
            if ((static_cast<unsigned char>(s[i + k]) & 0xC0) != 0x80) return false;
        i += n;
    }
    return true;
}

// Gives none for an empty or non-UTF-8 name, as entry names are stored as UTF-8. The archiver then
// falls back to a fixed name, while the service-log test refuses the file.
std::optional<std::string> utf8_name(const fs::path& p) {
    const std::string name = p.filename().string();
    if (name.empty() || !valid_utf8(name)) return std::nullopt;
    return name;
}

// A second file with the same entry name gets "-2", "-3", ... before its extension.
std::string unique_name(const std::string& prefix, const std::string& name, std::set<std::string>& used) {
    std::string candidate = prefix + "/" + name;
    // Only the last dot splits off an extension, and a leading dot does not count: with
    // "client/app.log" taken the next is "client/app-2.log", while ".env" becomes ".env-2".
    const auto dot = name.rfind('.');
    const std::string stem = dot == std::string::npos || dot == 0 ? name : name.substr(0, dot);
    const std::string ext = dot == std::string::npos || dot == 0 ? "" : name.substr(dot);
    for (int n = 2; used.contains(candidate); ++n) candidate = prefix + "/" + stem + "-" + std::to_string(n) + ext;
    used.insert(candidate);
    return candidate;
}

std::string zip_error_text(zip_t* z) { return zip_strerror(z); }

// A ZIP source that hands out bytes made piece by piece: libzip reads it when
// the archive is finished, so nothing is held beyond one piece at a time.
class StreamSource {
public:
    // Virtual because ZIP_SOURCE_FREE deletes the object through this base class.
    virtual ~StreamSource() { zip_error_fini(&error_); }
    // libzip takes a plain function pointer, so this static function turns the user pointer back
    // into the object; `self` must be the StreamSource given to zip_source_function.
    static zip_int64_t callback(void* self, void* data, zip_uint64_t len, zip_source_cmd_t cmd) {
        return static_cast<StreamSource*>(self)->handle(data, len, cmd);
    }

protected:
    StreamSource() { zip_error_init(&error_); }
    // Restarts from the beginning; false (with the error set) when that fails.
    virtual bool rewind() = 0;
    // Appends the next piece to `out`; false at the end.
    virtual bool next(std::string& out) = 0;
    // After a -1, libzip fetches the cause from here with ZIP_SOURCE_ERROR, so a subclass has to
    // set it before rewind returns false.
    zip_error_t error_;

private:
    zip_int64_t handle(void* data, zip_uint64_t len, zip_source_cmd_t cmd) {
        switch (cmd) {
            // Opening clears the leftovers of an earlier pass, so the source can be read again
            // from its start.
            case ZIP_SOURCE_OPEN:
                out_.clear();
                pos_ = 0;
                ended_ = false;
                return rewind() ? 0 : -1;
            case ZIP_SOURCE_READ: {
                // Loops because next may succeed with an empty piece, and returning 0 bytes would
                // tell libzip that the entry has ended.
                while (pos_ == out_.size() && !ended_) {
                    out_.clear();
                    pos_ = 0;
                    ended_ = !next(out_);
                }
                // A piece may exceed the request: of 100000 bytes, a read of 65536 leaves 34464
                // for the following reads.
                const auto n = std::min<std::size_t>(static_cast<std::size_t>(len), out_.size() - pos_);
                std::memcpy(data, out_.data() + pos_, n);
                pos_ += n;
                return static_cast<zip_int64_t>(n);
            }
            case ZIP_SOURCE_CLOSE: return 0;
            case ZIP_SOURCE_STAT: {
                // The size is not known before the bytes are made.
                auto* st = static_cast<zip_stat_t*>(data);
                zip_stat_init(st);
                // The reply to this command is the number of bytes written to `data`.
                return sizeof(zip_stat_t);
            }
            case ZIP_SOURCE_ERROR: return zip_error_to_data(&error_, data, len);
            // libzip owns the object once the source has been created and ends its life here, so
            // it must come from new.
            case ZIP_SOURCE_FREE: delete this; return 0;
            // No seek command is listed, so libzip treats the source as one to be read from front
            // to back.
            case ZIP_SOURCE_SUPPORTS:
                return zip_source_make_command_bitmap(ZIP_SOURCE_OPEN, ZIP_SOURCE_READ, ZIP_SOURCE_CLOSE, ZIP_SOURCE_STAT,
                                                      ZIP_SOURCE_ERROR, ZIP_SOURCE_FREE, -1);
            default: zip_error_set(&error_, ZIP_ER_OPNOTSUPP, 0); return -1;
        }
    }
    std::string out_;
    std::size_t pos_ = 0;
    bool ended_ = false;
};

// A text made when libzip first reads it.
class LazyTextSource final : public StreamSource {
public:
    explicit LazyTextSource(std::function<std::string()> make) : make_(std::move(make)) {}

private:
    // A second pass calls make_ again, so the function must be able to run more than once.
    bool rewind() override {
        done_ = false;
        return true;
    }
    bool next(std::string& out) override {
        if (done_) return false;
        out = make_();
        done_ = true;
        return true;
    }
    std::function<std::string()> make_;
    bool done_ = false;
};

// Bytes copied from one log file so far, read by the manifest.
struct LogEntryProgress {
    std::string entry;
    std::uint64_t size = 0;
    std::uint64_t copied = 0;
};

// One log file, read through a fixed buffer up to the size its metadata showed,
// line by line through the scrubber. A line that grows past kMaxPending without a
// line end is cut where no credential is split.
class LogFileSource final : public StreamSource {
public:
    // Takes over the open descriptor and closes it in the destructor. The progress record is
    // shared with the manifest, which reads it after the copying.
    LogFileSource(int fd, std::shared_ptr<LogEntryProgress> progress, std::shared_ptr<ArchiveRun> run)
        : fd_(fd), progress_(std::move(progress)), run_(std::move(run)), buf_(kChunk, '\0') {}
    ~LogFileSource() override { ::close(fd_); }

private:
    // Bounds the memory a log without line ends can take before it is cut inside a line.
    static constexpr std::size_t kMaxPending = 256 * 1024;
    bool rewind() override {
        // The count decides how much is still to be read as well as what the manifest reports, so
        // it must restart together with the file position.
        progress_->copied = 0;
        pending_.clear();
        eof_ = false;
        if (::lseek(fd_, 0, SEEK_SET) < 0) {
            zip_error_set(&error_, ZIP_ER_SEEK, errno);
            return false;
        }
        return true;
    }
    bool next(std::string& out) override {
        const SecretScrubber& scrubber = *run_->scrubber;
        // An earlier file could not be read: the export ends, later files stay empty.
        while (!eof_ && !run_->fatal) {
            // Reading stops at the size seen when the file was added, so a log still growing
            // cannot exceed its share of the budget. A size of 70000 gives reads of 65536 and
            // 4464, then want is 0 and the file counts as ended. A file that shrank ends early,
            // with copied below size.
            const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(kChunk, progress_->size - progress_->copied));
            ssize_t got = want == 0 ? 0 : ::read(fd_, buf_.data(), want);
            if (got < 0 && errno == EINTR) continue;
            if (got < 0) {
                // Stored in the shared run, not returned to libzip as an error, so the archive can
                // still be completed and the export reports the failure afterwards.
                run_->fatal = "failed to read " + progress_->entry + ": " + std::strerror(errno);
                break;
            }
            if (got == 0) {
                eof_ = true;
                break;
            }
            progress_->copied += static_cast<std::uint64_t>(got);
            const auto before = pending_.size();
            pending_.append(buf_.data(), static_cast<std::size_t>(got));
            // Only the new bytes are looked at for a line end.
            const auto found = std::string_view(pending_).substr(before).rfind('\n');
            // Cuts just behind the last line end, so whole lines are scrubbed and a credential
            // within a line is seen in one piece. The unfinished line waits in pending_ for the
            // next read.
            std::size_t cut = found == std::string_view::npos ? 0 : before + found + 1;
            // Without a line end, the last longest() bytes, at least one, are held back, as a
            // credential may have arrived there only in part. safe_cut then moves the cut in front
            // of a credential it would split; if that leaves 0, reading goes on.
            if (cut == 0 && pending_.size() > kMaxPending)
                cut = scrubber.safe_cut(pending_, pending_.size() - std::max<std::size_t>(scrubber.longest(), 1));
            if (cut > 0) {
                out = scrubber.scrub(std::string_view(pending_).substr(0, cut));
                pending_.erase(0, cut);
                return true;
            }
        }
        // Hands out the last line without a line end, also after a failure. The next call finds
        // pending_ empty and reports the end.
        if (pending_.empty()) return false;
        out = scrubber.scrub(pending_);
        pending_.clear();
        return true;
    }

    int fd_;
    std::shared_ptr<LogEntryProgress> progress_;
    std::shared_ptr<ArchiveRun> run_;
    std::string buf_, pending_;
    bool eof_ = false;
};

// Adds a streamed entry, deflated, stamped with the export's UTC time.
bool add_stream_entry(zip_t* z, const std::string& name, StreamSource* stream, const ArchiveRun& run, std::string& error) {
    // Ownership moves in steps: until this call succeeds the stream is ours to delete, afterwards
    // freeing the source deletes it, and once zip_file_add succeeds the archive owns the source.
    zip_source_t* src = zip_source_function(z, &StreamSource::callback, stream);
    if (src == nullptr) {
        delete stream;
        error = zip_error_text(z);
        return false;
    }
    const zip_int64_t idx = zip_file_add(z, name.c_str(), src, ZIP_FL_ENC_UTF_8);
    if (idx < 0) {
        zip_source_free(src);
        error = zip_error_text(z);
        return false;
    }
    // Level 0 selects libzip's default compression level.
    zip_set_file_compression(z, static_cast<zip_uint64_t>(idx), ZIP_CM_DEFLATE, 0);
    zip_file_set_dostime(z, static_cast<zip_uint64_t>(idx), run.dos_time, run.dos_date, 0);
    return true;
}

bool add_text_entry(zip_t* z, const std::string& name, std::function<std::string()> make, const ArchiveRun& run,
                    std::string& error) {
    return add_stream_entry(z, name, new LazyTextSource(std::move(make)), run, error);
}

// The ZIP (MS-DOS) date and time fields of a moment, in UTC.
std::pair<std::uint16_t, std::uint16_t> dos_time_utc(std::time_t t) {
    std::tm tm{};
    gmtime_r(&t, &tm);
    // Seconds are kept in steps of two: 13:45:30 gives 26624 + 1440 + 15 = 28079.
    const auto time = static_cast<std::uint16_t>((tm.tm_hour << 11) | (tm.tm_min << 5) | (tm.tm_sec / 2));
    // tm_year counts from 1900 and the ZIP field from 1980, so 124 becomes 44; tm_mon starts at 0
    // and the field at 1.
    const auto date = static_cast<std::uint16_t>(((tm.tm_year - 80) << 9) | ((tm.tm_mon + 1) << 5) | tm.tm_mday);
    return {time, date};
}

json health_json() {
    // lastHealthResult stays null when there is no result to report.
    json health{{"consecutiveFailures", health_observer::consecutive_failures().load()}, {"lastHealthResult", nullptr}};
    if (auto h = health_observer::last_health_result())
        health["lastHealthResult"] = json{{"controlApi", h->control_api},
                                          {"controlApiLatencyMs", h->control_api_latency_ms},
                                          {"failureStage", h->failure_stage},
                                          {"process", h->process},
                                          {"processLatencyMs", h->process_latency_ms},
                                          {"proxyEgress", h->proxy_egress},
                                          {"proxyEgressLatencyMs", h->proxy_egress_latency_ms}};
    return health;
}

json context_json(App& app) {
    json runtime = nullptr;
    if (auto r = vpn_process::active_runtime_snapshot(app.state()))
        runtime = json{{"clientRuntimeId", r->client_runtime_id},
                       {"kind", r->privileged ? "privileged-tun" : "local-system-proxy"},
                       {"mixedPort", r->mixed_port},
                       {"profileId", r->profile},
                       {"startedAtMs", r->started_at_ms}};
    // Through text, so the network snapshot's keys come out sorted like all others.
    json network = json::parse(network_env::to_json(network_env::capture_detailed_network_env()).dump());
    return json{{"activeRuntime", runtime},
                {"appVersion", std::string(kAppVersion)},
                {"arch", "x86_64"},
                {"healthObserver", health_json()},
                {"networkEnv", network},
                {"os", "linux"},
                {"serviceStatus", nullptr},
                {"timestamp", rfc3339_now_utc()}};
}

void collect_strings(const json& v, std::set<std::string>& out) {
    if (v.is_string()) {
        const auto& s = v.get_ref<const std::string&>();
        // Texts shorter than four characters after trimming are passed over, since redacting them
        // would blot out ordinary log text. The untrimmed text is stored.
        if (trim(s).size() >= 4) out.insert(s);
    } else if (v.is_structured()) {
        for (const auto& e : v) collect_strings(e, out);
    }
}

}  // namespace

// Returns the regular files that pass the filter, newest first, without descending into
// subfolders. A folder that cannot be opened gives an empty list, not an error.
std::vector<fs::path> collect_diagnostic_log_files(const fs::path& folder, const std::function<bool(const fs::path&)>& filter) {
    struct Item {
        fs::path path;
        std::optional<timespec> mtime;
    };
    std::vector<Item> items;
    std::error_code ec;
    fs::directory_iterator it(folder, ec), end;
    if (ec) return {};
    for (; it != end; it.increment(ec)) {
        if (ec) break;
        std::error_code fe;
        if (!it->is_regular_file(fe) || fe) continue;
        if (!filter(it->path())) continue;
        struct stat st{};
        Item item{it->path(), std::nullopt};
        // A file whose times cannot be read is still listed, but sorts behind those with a time.
        if (::stat(it->path().c_str(), &st) == 0) item.mtime = st.st_mtim;
        items.push_back(std::move(item));
    }
    // Newest first by seconds, then nanoseconds; equal times, or two missing ones, fall back to
    // the file name so the order is stable between runs. The archiver spends its budget in this
    // order.
    std::sort(items.begin(), items.end(), [](const Item& a, const Item& b) {
        if (a.mtime && b.mtime) {
            if (a.mtime->tv_sec != b.mtime->tv_sec) return a.mtime->tv_sec > b.mtime->tv_sec;
            if (a.mtime->tv_nsec != b.mtime->tv_nsec) return a.mtime->tv_nsec > b.mtime->tv_nsec;
        } else if (a.mtime.has_value() != b.mtime.has_value()) {
            return a.mtime.has_value();
        }
        return a.path.filename().string() < b.path.filename().string();
    });
    std::vector<fs::path> out;
    for (auto& i : items) out.push_back(std::move(i.path));
    return out;
}

// Accepts the base name itself and its rotations ".1" to ".8". ".01" and ".+3" pass as well, while
// ".0", ".9" and ".1.gz" do not.
bool is_diagnostic_service_log(const fs::path& path, const std::string& base_name) {
    auto name = utf8_name(path);
    if (!name) return false;
    if (*name == base_name) return true;
    // Demanding at least one character behind the dot keeps rest.front() below valid.
    if (name->size() <= base_name.size() + 1 || name->compare(0, base_name.size(), base_name) != 0 ||
        (*name)[base_name.size()] != '.')
        return false;
    std::string rest = name->substr(base_name.size() + 1);
    if (rest.front() == '+') rest.erase(0, 1);
    if (rest.empty() || !std::all_of(rest.begin(), rest.end(), [](unsigned char c) { return std::isdigit(c) != 0; }))
        return false;
    // An unsigned 8-bit number: leading zeros allowed, value at most 255.
    unsigned value = 0;
    for (char c : rest) {
        value = value * 10 + static_cast<unsigned>(c - '0');
        // Leaving as soon as 255 is passed also keeps a long run of digits from overflowing the
        // value.
        if (value > 255) return false;
    }
    return value >= 1 && value <= 8;
}

SecretScrubber::SecretScrubber(const std::set<std::string>& secrets) {
    for (const auto& s : secrets)
        if (trim(s).size() >= kMinLength) secrets_.push_back(s);
    // Longest first, so a credential that contains a shorter one is replaced whole; the other way
    // round, the remainder of the longer one could stay readable.
    std::sort(secrets_.begin(), secrets_.end(), [](const auto& a, const auto& b) { return a.size() > b.size(); });
}

std::string SecretScrubber::scrub(std::string_view text) const {
    std::string current(text), next;
    // One pass per credential, each working on the result of the pass before.
    for (const auto& s : secrets_) {
        auto at = find_credential_token(current, s);
        if (at == std::string::npos) continue;
        next.clear();
        std::size_t from = 0;
        // The search resumes behind the match in the old text, so the inserted marker is not
        // searched again in this pass.
        for (; at != std::string::npos; at = find_credential_token(current, s, from)) {
            next.append(current, from, at - from);
            next += "<redacted>";
            from = at + s.size();
        }
        next.append(current, from, std::string::npos);
        current.swap(next);
    }
    return current;
}

// Returns a position at or before `cut` that no listed credential spans. It may be 0, meaning that
// nothing can be handed out yet.
std::size_t SecretScrubber::safe_cut(std::string_view text, std::size_t cut) const {
    cut = std::min(cut, text.size());
    // Moving the cut may put it inside another credential, so all are checked again until none
    // moves it. Each move lowers the cut, so the loop ends.
    for (bool moved = true; moved && cut > 0;) {
        moved = false;
        for (const auto& s : secrets_) {
            // The earliest start from which a match still reaches past the cut. For 8 bytes and a
            // cut at 100 that is 93; a match at 95 covers 95 to 102 and moves the cut to 95.
            const std::size_t from = cut >= s.size() ? cut - s.size() + 1 : 0;
            const auto at = text.substr(0, cut + s.size() - 1).find(s, from);
            if (at != std::string_view::npos && at < cut) {
                cut = at;
                moved = true;
            }
        }
    }
    return cut;
}

void Manifest::add(std::string line) {
    // A fixed line is wrapped as a function too, so fixed and late lines share one list and keep
    // the order in which they were added.
    parts_.push_back([line = std::move(line)] { return std::vector<std::string>{line}; });
}

// The function runs when text() is called, so whatever it refers to must still exist then.
void Manifest::add_later(std::function<std::vector<std::string>()> lines) { parts_.push_back(std::move(lines)); }

// Calls each part anew, so the counts are those of this moment. Lines are joined by line feeds,
// with none after the last.
std::string Manifest::text() const {
    std::string out;
    bool first = true;
    for (const auto& part : parts_)
        for (const auto& line : part()) {
            if (!first) out += '\n';
            out += line;
            first = false;
        }
    return out;
}

// Each source is optional: one that fails or is empty adds nothing, and the export continues with
// what the others gave.
std::set<std::string> known_credentials(App& app) {
    std::set<std::string> out;
    if (auto identity = store::get_login_identity(app); identity && *identity && trim(**identity).size() >= 4) out.insert(**identity);
    // Added whatever its length; the SecretScrubber constructor drops texts that are too short.
    if (auto password = store::get_login_password(app); password && *password) out.insert(**password);
    // Credentials of the login cache: tokens, node uuids, passwords and keys, the e-mail.
    if (auto cache = store::load_login_cache_raw(app); cache && *cache) {
        LiveConfigRedactor r;
        r.redact_value(**cache);
        out.insert(r.known_secrets().begin(), r.known_secrets().end());
        std::function<void(const json&)> emails = [&](const json& v) {
            if (v.is_object()) {
                for (const auto& [k, e] : v.items()) {
                    // A member with "mail" in its name yields the strings beneath it at any depth;
                    // the call after it looks for such members further down.
                    if (k.find("email") != std::string::npos || k.find("mail") != std::string::npos) collect_strings(e, out);
                    emails(e);
                }
            } else if (v.is_array()) {
                for (const auto& e : v) emails(e);
            }
        };
        emails(**cache);
    }
    // The running configuration: control secret, node and WARP credentials.
    if (auto config = active_runtime_config(app.state())) {
        // Parses without exceptions; a configuration that is not valid JSON contributes no
        // credentials.
        auto parsed = json::parse(*config, nullptr, false);
        if (!parsed.is_discarded()) {
            LiveConfigRedactor r;
            r.redact_value(parsed);
            out.insert(r.known_secrets().begin(), r.known_secrets().end());
        }
    }
    return out;
}

// Returns an error text only when libzip refuses an entry. A file that cannot be examined, opened
// or fitted in becomes a "skipped" line in the manifest, and the loop goes on.
std::optional<std::string> archive_diagnostic_log_files(zip_t* archive, const std::vector<fs::path>& files,
                                                        const std::string& prefix, std::uint64_t budget,
                                                        std::shared_ptr<ArchiveRun> run, Manifest& manifest,
                                                        std::set<std::string>& used_names) {
    // The budget is taken by each file's size when it is added; what was really
    // copied is known once the archive is finished, and the manifest reports that.
    std::uint64_t remaining = budget;
    std::vector<std::shared_ptr<LogEntryProgress>> included;
    for (const auto& path : files) {
        const std::string name = utf8_name(path).value_or("unknown.log");
        struct stat st{};
        if (::stat(path.c_str(), &st) != 0) {
            manifest.add("skipped " + prefix + "/" + name + ": metadata error (" + std::strerror(errno) + ")");
            continue;
        }
        const auto size = static_cast<std::uint64_t>(st.st_size);
        // A file that is too large does not end the loop, so an older, smaller one may still fit.
        // With 100 bytes and sizes 80, 50 and 15, the first and third go in and 5 bytes remain.
        if (size > remaining) {
            manifest.add("skipped " + prefix + "/" + name + ": " + std::to_string(size) +
                         " bytes exceeds remaining category limit of " + std::to_string(remaining) + " bytes");
            continue;
        }
        // Opened now but read at zip_close. The descriptor keeps pointing at the same file even if
        // a log rotation renames it in between, and it stays open until libzip frees the source.
        const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) {
            manifest.add("skipped " + prefix + "/" + name + ": open error (" + std::strerror(errno) + ")");
            continue;
        }
        auto progress = std::make_shared<LogEntryProgress>();
        progress->entry = unique_name(prefix, name, used_names);
        progress->size = size;
        std::string error;
        // The new source owns fd from here on and closes it when deleted, on failure as well, so
        // no close is needed in this function.
        if (!add_stream_entry(archive, progress->entry, new LogFileSource(fd, progress, run), *run, error))
            return "failed to add " + progress->entry + " to diagnostic archive: " + error;
        remaining -= size;
        included.push_back(progress);
        // Capturing the shared pointer keeps the counts alive after libzip has deleted the source.
        manifest.add_later([progress] {
            std::vector<std::string> lines{"included " + progress->entry + ": " + std::to_string(progress->copied) + " bytes"};
            if (progress->copied < progress->size)
                lines.push_back("note " + progress->entry + ": file changed while exporting (expected " +
                                std::to_string(progress->size) + " bytes)");
            return lines;
        });
    }
    manifest.add_later([prefix, budget, included = std::move(included)] {
        std::uint64_t copied = 0;
        for (const auto& p : included) copied += p->copied;
        // Reports what the copied bytes left over, not the sizes charged above; the min keeps the
        // unsigned subtraction from wrapping.
        return std::vector<std::string>{prefix + " byte limit: " + std::to_string(budget) +
                                        "; unused: " + std::to_string(budget - std::min(budget, copied))};
    });
    return std::nullopt;
}

Result<json> export_diagnostic_logs(App& app, const fs::path& service_log_dir) {
    auto desktop = desktop_folder(app);
    if (!desktop)
        return fail(kArchiveFailed, "Failed to resolve desktop directory: " + desktop.error(),
                    export_failure_cause("noDesktopFolder", desktop.error()));
    const std::string slug(kAppNameSlug);
    const fs::path path = *desktop / (slug + "_diagnostic_logs_" + local_file_stamp() + ".zip");

    // Owner-only from the start; the ZIP writer keeps the mode of the file it replaces.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
    // O_NOFOLLOW makes the open fail when the file name is already a symbolic link, and that case
    // ends here too.
    if (fd < 0) {
        const std::string why = std::strerror(errno);
        return fail(kArchiveFailed, "Failed to create zip file: " + why, export_failure_cause("fileNotCreated", why));
    }
    ::fchmod(fd, 0600);
    ::close(fd);
    int zerr = 0;
    // ZIP_TRUNCATE makes libzip ignore the content of the file just created, which is empty and no
    // archive yet.
    zip_t* z = zip_open(path.c_str(), ZIP_TRUNCATE, &zerr);
    if (z == nullptr) {
        zip_error_t e;
        zip_error_init_with_code(&e, zerr);
        std::string text = zip_error_strerror(&e);
        zip_error_fini(&e);
        return fail(kArchiveFailed, "Failed to create zip file: " + text, export_failure_cause("fileNotCreated", text));
    }
    // On an error the entries written so far are kept in a readable archive.
    auto close_partial = [&](AppError error) -> Result<json> {
        // A failed zip_close leaves the handle open, so zip_discard must release it. Closing here
        // also runs the sources already added.
        if (zip_close(z) != 0) zip_discard(z);
        ::chmod(path.c_str(), 0600);
        return std::unexpected(std::move(error));
    };

    const SecretScrubber scrubber(known_credentials(app));
    auto run = std::make_shared<ArchiveRun>();
    // A plain pointer: the scrubber must outlive each zip_close that reads a log source.
    run->scrubber = &scrubber;
    std::tie(run->dos_time, run->dos_date) = dos_time_utc(std::time(nullptr));
    std::set<std::string> used;
    Manifest manifest;
    manifest.add("RAVU2 diagnostic log export");
    manifest.add("Each log category is limited to " + std::to_string(kLogCategoryBudget) +
                 " bytes and files are selected newest first.");
    // Each category gets the full budget for itself, so large client logs do not push out service
    // logs.
    auto run_category = [&](const std::vector<fs::path>& files, const std::string& prefix) {
        return archive_diagnostic_log_files(z, files, prefix, kLogCategoryBudget, run, manifest, used);
    };
    if (auto logs = app.dir(AppDir::Log); !logs) {
        // A missing log folder is only noted, and the service logs are still exported.
        manifest.add("skipped client logs: failed to resolve log directory (unknown path)");
    } else if (auto err = run_category(collect_diagnostic_log_files(*logs, [](const fs::path&) { return true; }), "client")) {
        return close_partial(app_error(kArchiveFailed, *err));
    }
    const std::string base = slug + "-vpn-sing-box.log";
    if (auto err = run_category(collect_diagnostic_log_files(service_log_dir, [&base](const fs::path& p) {
                                    return is_diagnostic_service_log(p, base);
                                }),
                                "service"))
        return close_partial(app_error(kArchiveFailed, *err));

    std::string error;
    // The context is gathered right here and kept in the lambda, so it shows the state before the
    // log copying. If adding it fails, the export goes on and the manifest simply lacks its line.
    if (add_text_entry(z, "diagnostic_context.json", [text = pretty_json(context_json(app))] { return text; }, *run, error))
        manifest.add("included diagnostic_context.json");
    const auto events = diagnostic_timeline::snapshot();
    json timeline{{"capacity", 300}, {"capturedAt", rfc3339_now_utc()}, {"events", events}};
    if (add_text_entry(z, "diagnostic_timeline.json", [text = pretty_json(timeline)] { return text; }, *run, error))
        manifest.add("included diagnostic_timeline.json (" + std::to_string(events.size()) + " events)");

    // The manifest is the last entry: libzip reads it after every log file was copied.
    if (!add_text_entry(z, "diagnostic-manifest.txt", [&manifest] { return manifest.text(); }, *run, error))
        return close_partial(app_error(kArchiveFailed, "Failed to add diagnostic manifest: " + error));
    // The reading, scrubbing and compressing happen inside this call, the manifest's text
    // included.
    if (zip_close(z) != 0) {
        // The text must be fetched before zip_discard, which frees the handle holding it.
        const std::string why = zip_error_text(z);
        zip_discard(z);
        return fail(kArchiveFailed, "Failed to finalize zip file: " + why);
    }
    // A log file that could not be read ends the export; the archive keeps what was copied.
    if (run->fatal) {
        ::chmod(path.c_str(), 0600);
        return fail(kArchiveFailed, *run->fatal);
    }
    ::chmod(path.c_str(), 0600);
    return json{{"ok", true}, {"path", path_to_string(path)}};
}

}  // namespace ravu2::diagnostics
