/*
 * Hangs a ring buffer on spdlog's default logger for the life of a LogCapture. The searches all go
 * through lines(), which formats what the buffer holds at that moment. The buffer keeps the latest
 * 4096 messages, so older ones drop out of later counts.
 */
#include "support/log_capture.hpp"

#include <algorithm>
#include <thread>

#include <spdlog/spdlog.h>

#include "core/logging.hpp"

namespace ravu2::test {

LogCapture::LogCapture() : sink_(std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(4096)) {
    sink_->set_formatter(ravu2::make_log_formatter("%* %v"));
    // Make sure the core's logger exists (standard error only), then listen beside it.
    ravu2::init_logging(std::nullopt, true);
    auto& sinks = spdlog::default_logger()->sinks();
    sinks.push_back(sink_);
}

LogCapture::~LogCapture() {
    auto& sinks = spdlog::default_logger()->sinks();
    // Compares pointers, so only this capture's sink goes and others stay attached.
    sinks.erase(std::remove(sinks.begin(), sinks.end(), sink_), sinks.end());
}

std::vector<std::string> LogCapture::lines() { return sink_->last_formatted(); }

std::vector<std::string> LogCapture::lines_containing(const std::string& needle) {
    std::vector<std::string> out;
    for (auto& l : lines())
        if (l.find(needle) != std::string::npos) out.push_back(std::move(l));
    return out;
}

std::size_t LogCapture::count(const std::string& needle) { return lines_containing(needle).size(); }

bool LogCapture::wait_for(const std::string& needle, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
        if (count(needle) > 0) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    // One last look catches a line logged during the final sleep, and gives a zero limit its
    // single check.
    return count(needle) > 0;
}

}  // namespace ravu2::test
