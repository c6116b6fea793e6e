/*
 * Builds one process-wide spdlog logger from a console sink and, when a directory is given, a
 * rotating file sink, then installs it as spdlog's default.
 */
#include "logging.hpp"

#include <mutex>
#include <vector>

#include <spdlog/sinks/rotating_file_sink.h>
#include <spdlog/sinks/stdout_sinks.h>
#include <spdlog/spdlog.h>

namespace ravu2 {

void init_logging(const std::optional<std::filesystem::path>& log_dir, bool console_on_stderr) {
    static std::once_flag once;
    std::call_once(once, [&] {
        std::vector<spdlog::sink_ptr> sinks;
        if (console_on_stderr) sinks.push_back(std::make_shared<spdlog::sinks::stderr_sink_mt>());
        else sinks.push_back(std::make_shared<spdlog::sinks::stdout_sink_mt>());
        if (log_dir) {
            try {
                // Creating the directory and opening the file can both throw; the catch leaves the
                // console sink in the list, so logging still starts.
                std::filesystem::create_directories(*log_dir);
                sinks.push_back(std::make_shared<spdlog::sinks::rotating_file_sink_mt>(
                    (*log_dir / "ravu2.log").string(), 5u * 1024 * 1024, 20));
            } catch (const std::exception& e) {
                std::fprintf(stderr, "[log] file output unavailable: %s\n", e.what());
            }
        }
        auto logger = std::make_shared<spdlog::logger>("ravu2", sinks.begin(), sinks.end());
        logger->set_level(spdlog::level::info);
        logger->set_pattern("%Y-%m-%dT%H:%M:%S%.3f%z %l %n: %v");
        // info is also the lowest level let through, so each logged message is flushed at once.
        logger->flush_on(spdlog::level::info);
        spdlog::set_default_logger(logger);
    });
}

}  // namespace ravu2
