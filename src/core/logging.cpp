/*
 * Builds the process-wide spdlog logger from a console sink and, when a directory is given, a
 * rotating file sink. init_logging gathers the sinks once, gives them the formatter made by
 * make_log_formatter and installs the result as spdlog's default logger, so messages logged
 * through spdlog's free functions before that call do not reach these sinks. Trouble with the file
 * is reported on standard error and leaves the console sink working alone.
 */
#include "core/logging.hpp"

#include <sys/stat.h>

#include <cstdio>
#include <mutex>
#include <vector>

#include <spdlog/sinks/rotating_file_sink.h>
#include <spdlog/sinks/stdout_sinks.h>
#include <spdlog/pattern_formatter.h>
#include <spdlog/spdlog.h>

#include "core/atomic_file.hpp"

namespace ravu2 {
namespace {

class LevelName final : public spdlog::custom_flag_formatter {
public:
    // critical and err share the word "error"; a level without a case of its own, such as trace,
    // is printed as "trace".
    void format(const spdlog::details::log_msg& msg, const std::tm&, spdlog::memory_buf_t& dest) override {
        std::string_view name;
        switch (msg.level) {
            case spdlog::level::critical:
            case spdlog::level::err: name = "error"; break;
            case spdlog::level::warn: name = "warn"; break;
            case spdlog::level::info: name = "info"; break;
            case spdlog::level::debug: name = "debug"; break;
            default: name = "trace"; break;
        }
        dest.append(name.data(), name.data() + name.size());
    }
    // spdlog clones the formatter when it hands it to several sinks, so the flag must be able to
    // reproduce itself. The class holds no state, hence a new object is a full copy.
    std::unique_ptr<custom_flag_formatter> clone() const override { return std::make_unique<LevelName>(); }
};

}  // namespace

std::unique_ptr<spdlog::formatter> make_log_formatter(const std::string& pattern) {
    auto f = std::make_unique<spdlog::pattern_formatter>();
    // The flag has to be registered before set_pattern, which compiles the pattern and must
    // already know what '*' stands for.
    f->add_flag<LevelName>('*').set_pattern(pattern);
    return f;
}

void init_logging(const std::optional<std::filesystem::path>& log_dir, bool console_on_stderr) {
    static std::once_flag once;
    std::call_once(once, [&] {
        std::vector<spdlog::sink_ptr> sinks;
        if (console_on_stderr) sinks.push_back(std::make_shared<spdlog::sinks::stderr_sink_mt>());
        else sinks.push_back(std::make_shared<spdlog::sinks::stdout_sink_mt>());
        if (log_dir) {
            try {
                if (auto ec = files::create_private_directories(*log_dir)) throw std::filesystem::filesystem_error("log directory", *log_dir, ec);
                // Every file the sink opens, the first and each rotation's, is owner-only.
                spdlog::file_event_handlers handlers;
                handlers.after_open = [](const spdlog::filename_t&, std::FILE* file) { (void)::fchmod(::fileno(file), 0600); };
                // The false means an existing file is appended to at start rather than rotated;
                // rotation comes when the size limit is reached.
                sinks.push_back(std::make_shared<spdlog::sinks::rotating_file_sink_mt>(
                    (*log_dir / "ravu2.log").string(), 5u * 1024 * 1024, 20, false, handlers));
            } catch (const std::exception& e) {
                // Written with fprintf because the logger does not exist yet at this point.
                std::fprintf(stderr, "[log] file output unavailable: %s\n", e.what());
            }
        }
        auto logger = std::make_shared<spdlog::logger>("ravu2", sinks.begin(), sinks.end());
        logger->set_level(spdlog::level::info);
        logger->set_formatter(make_log_formatter(kLogPattern));
        // The threshold equals the logger's level, so each accepted line is flushed at once and is
        // not lost in a buffer if the process dies.
        logger->flush_on(spdlog::level::info);
        spdlog::set_default_logger(logger);
    });
}

}  // namespace ravu2
