#pragma once
// Collects the core's log lines in memory for a test to look at.

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include <spdlog/sinks/ringbuffer_sink.h>

namespace ravu2::test {

class LogCapture {
public:
    LogCapture();
    ~LogCapture();
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    // Messages (without time and level) with their level name: "warn [app] ...".
    std::vector<std::string> lines();
    // Lines holding `needle`.
    std::size_t count(const std::string& needle);
    // Waits until a line holds `needle`; false when the limit passed.
    bool wait_for(const std::string& needle, std::chrono::milliseconds limit = std::chrono::seconds(10));

private:
    std::shared_ptr<spdlog::sinks::ringbuffer_sink_mt> sink_;
};

}  // namespace ravu2::test
