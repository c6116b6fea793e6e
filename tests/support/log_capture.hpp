#pragma once
// Collects the core's log lines in memory for a test to look at.

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include <spdlog/sinks/ringbuffer_sink.h>
#include <spdlog/spdlog.h>

namespace ravu2::test {

class LogCapture {
public:
    LogCapture();
    ~LogCapture();
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    // Messages (without time and level) with their level name: "warn [app] ...".
    std::vector<std::string> lines();
    // Lines holding `needle`, and how many there are.
    std::vector<std::string> lines_containing(const std::string& needle);
    std::size_t count(const std::string& needle);
    // Waits until a line holds `needle`; false when the limit passed.
    bool wait_for(const std::string& needle, std::chrono::milliseconds limit = std::chrono::seconds(10));

private:
    std::shared_ptr<spdlog::sinks::ringbuffer_sink_mt> sink_;
};

// Sets the core's log level for one scope (debug lines are how some loops show
// that they ended), then puts the old level back.
class LogLevel {
public:
    explicit LogLevel(spdlog::level::level_enum level) : saved_(spdlog::default_logger()->level()) {
        spdlog::set_level(level);
    }
    ~LogLevel() { spdlog::set_level(saved_); }
    LogLevel(const LogLevel&) = delete;
    LogLevel& operator=(const LogLevel&) = delete;

private:
    spdlog::level::level_enum saved_;
};

}  // namespace ravu2::test
