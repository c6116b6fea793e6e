/*
 * Keeps recent events in one bounded queue for the whole process, reached only through its lock.
 * Recording stamps and appends an event, and a snapshot copies the queue out, so callers never
 * hold references into it.
 */
#include "core/diagnostic_timeline.hpp"

#include <cstdio>
#include <ctime>
#include <deque>

#include "core/guarded.hpp"

namespace ravu2::diagnostic_timeline {
namespace {

Guarded<std::deque<json>>& store() {
    static Guarded<std::deque<json>> timeline;
    return timeline;
}

}  // namespace

std::string format_timestamp(std::chrono::system_clock::time_point at) {
    using namespace std::chrono;
    const auto ms_total = duration_cast<milliseconds>(at.time_since_epoch()).count();
    auto secs = static_cast<std::time_t>(ms_total / 1000);
    auto ms = static_cast<int>(ms_total % 1000);
    // Division truncates toward zero, so times before 1970 leave a negative remainder: -1 ms
    // becomes second -1 with 999 ms.
    if (ms < 0) {
        ms += 1000;
        --secs;
    }
    std::tm tm{};
    gmtime_r(&secs, &tm);
    char buf[64];
    std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                  tm.tm_hour, tm.tm_min, tm.tm_sec, ms);
    return buf;
}

void record(std::string event, json fields) {
    // Built before the lock is taken, so an exception while formatting cannot break the store.
    json entry = {{"ts", format_timestamp(std::chrono::system_clock::now())},
                  {"event", std::move(event)},
                  {"fields", std::move(fields)}};
    store().with([&](std::deque<json>& events) {
        if (events.size() >= kCapacity) events.pop_front();
        events.push_back(std::move(entry));
    });
}

std::vector<json> snapshot() {
    auto copy = store().with([](std::deque<json>& events) { return std::vector<json>(events.begin(), events.end()); });
    return copy ? std::move(*copy) : std::vector<json>{};
}

void poison_for_tests() { store().poison(); }

}  // namespace ravu2::diagnostic_timeline
