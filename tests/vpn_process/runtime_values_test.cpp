// Port candidates and probes, the attempts rendering, the network snapshot
// parser, engine output lines and the timing overrides.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "application/power_resume.hpp"
#include "support/ports.hpp"
#include "vpn_process/timings.hpp"
#include "vpn_process/vpn_process.hpp"

using namespace ravu2;
using namespace ravu2::vpn_process;

namespace {

// A listener on 127.0.0.1:port held for the test's lifetime.
struct Listener {
    // A value of -1 means no socket is held; the port search below reads this field to learn
    // whether the bind worked, since the constructor does not throw.
    int fd = -1;
    // Binds and listens at once, so a successfully built object already occupies the port.
    // Loopback only, matching the probes made with the LAN flag off.
    explicit Listener(int port) {
        fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(static_cast<std::uint16_t>(port));
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        // A failed socket call also ends up here, because bind rejects a descriptor of -1.
        // Resetting the field after the close keeps the destructor from closing the same number
        // again, which could by then belong to another descriptor.
        if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 4) != 0) {
            ::close(fd);
            fd = -1;
        }
    }
    ~Listener() {
        if (fd >= 0) ::close(fd);
    }
};

}  // namespace

// The requested port comes first, followed by up to eight successors, cut off at 65535 without
// wrapping round. So 20808 gives nine candidates, 65530 gives six and 65535 only itself. Zero
// gives an empty list rather than starting at port 1.
TEST(MixedPort, CandidatesStayInsideThePortRange) {
    struct Case {
        std::uint16_t requested;
        std::vector<std::uint16_t> expected;
    } cases[] = {
        {20808, {20808, 20809, 20810, 20811, 20812, 20813, 20814, 20815, 20816}},
        {65530, {65530, 65531, 65532, 65533, 65534, 65535}},
        {65535, {65535}},
        {0, {}},
    };
    for (const auto& c : cases) EXPECT_EQ(mixed_port_candidates(c.requested), c.expected) << c.requested;
}

// Occupies one port for real and expects the selection to settle on its neighbour, so both the
// order of candidates and the recorded failure are checked against an actual bind error.
TEST(MixedPort, TakenPortMovesToTheNextAndReportsTheBindError) {
    int port = 0;
    std::unique_ptr<Listener> holder;
    // Find a port whose successor is free too.
    for (int i = 0; i < 20 && !holder; ++i) {
        port = test::free_tcp_port();
        // Port 65535 has no successor: adding one would wrap to 0 in the 16-bit cast below.
        if (port >= 65535) continue;
        auto l = std::make_unique<Listener>(port);
        // The listener moves into the outer pointer only when the next port is free as well.
        // Otherwise it is destroyed at the end of this pass, which releases its port before
        // another pair is tried.
        if (l->fd >= 0 && probe_mixed_port_candidate(static_cast<std::uint16_t>(port + 1), false)) holder = std::move(l);
    }
    // Twenty passes without a usable pair stop the test here, before a selection whose result
    // could not be predicted.
    ASSERT_TRUE(holder);
    auto sel = select_available_mixed_port(static_cast<std::uint16_t>(port), false);
    ASSERT_TRUE(sel) << sel.error().message;
    EXPECT_EQ(sel->requested_port, port);
    EXPECT_EQ(sel->selected_port, port + 1);
    // Only the refused port is listed; the one finally selected does not count as an attempt.
    ASSERT_EQ(sel->attempts.size(), 1u);
    EXPECT_EQ(sel->attempts[0].first, port);
    // On Linux, error 98 is EADDRINUSE, so this separates a taken port from other bind failures.
    EXPECT_NE(sel->attempts[0].second.find("(os error 98)"), std::string::npos) << sel->attempts[0].second;
}

// Zero has no candidates, so the failure comes from the range rule and not from a bind. The
// message then says "none" where ports would be listed, and the details still carry an empty
// array. The LAN flag changes only the address reported.
TEST(MixedPort, PortZeroIsUnavailableWithNoAttempts) {
    for (bool lan : {false, true}) {
        auto sel = select_available_mixed_port(0, lan);
        ASSERT_FALSE(sel);
        const auto& e = sel.error();
        EXPECT_EQ(e.code, "MIXED_PORT_UNAVAILABLE");
        const std::string addr = lan ? "0.0.0.0" : "127.0.0.1";
        EXPECT_EQ(e.message, "Unable to bind the local proxy port. Tried none on " + addr +
                                 ". Close the application using one of these ports or choose another port in Settings.");
        EXPECT_EQ(e.details->at("attemptedPorts"), json::array());
        EXPECT_EQ(e.details->at("listenAddress"), addr);
        EXPECT_EQ(e.details->at("reason"), "port must be between 1 and 65535");
        EXPECT_EQ(e.details->at("requestedPort"), 0);
    }
}

// Texts are quoted, with inner quotes and backslashes escaped, so a message containing either
// cannot be mistaken for the end of its entry.
TEST(MixedPort, AttemptsDebugRendering) {
    EXPECT_EQ(attempts_debug({}), "[]");
    EXPECT_EQ(attempts_debug({{20808, "VPN_START_FAILED: sing-box exited immediately after start"},
                              {20809, R"(a "quoted" \ text)"}}),
              R"([(20808, "VPN_START_FAILED: sing-box exited immediately after start"), (20809, "a \"quoted\" \\ text")])");
}

TEST(EngineOutput, LinesAreTrimmedAndBlankOnesDropped) {
    EXPECT_EQ(engine_log_line("  INFO started  \r"), "INFO started");
    // The no-break space is two bytes in UTF-8, so trimming ASCII whitespace alone would leave
    // this line non-empty.
    EXPECT_EQ(engine_log_line("\t \u00a0"), std::nullopt);
    EXPECT_EQ(engine_log_line(""), std::nullopt);
}

TEST(EngineOutput, ColourCodesGoAndTheEnginesLevelWordDecides) {
    // Lines as the engine writes them to its standard error, with and without
    // its timestamp, coloured and plain.
    struct Case {
        std::string raw;
        // Name of the pipe the line came from. It matters only when the text has no recognised
        // level word: stderr then gives a warning and stdout gives info.
        std::string label;
        std::string text;
        // Not a one-to-one mapping: DEBUG and TRACE are expected as info, FATAL and PANIC as err.
        // The word must match whole and in capitals, so "INFORMATION" and "panic:" fall back to
        // the pipe.
        spdlog::level::level_enum level;
    };
    const std::vector<Case> cases = {
        {"+0000 2026-12-18 12:01:39 \x1b[36mINFO\x1b[0m sing-box started (0.11s)", "stderr",
         "+0000 2026-12-18 12:01:39 INFO sing-box started (0.11s)", spdlog::level::info},
        {"+0000 2026-12-18 12:01:41 \x1b[37mDEBUG\x1b[0m [\x1b[38;5;187m1887241516\x1b[0m 19ms] connection: "
         "connection upload finished",
         "stderr", "+0000 2026-12-18 12:01:41 DEBUG [1887241516 19ms] connection: connection upload finished",
         spdlog::level::info},
        {"+0000 2026-12-18 12:01:41 \x1b[31mERROR\x1b[0m [\x1b[38;5;48m2593727735\x1b[0m 0ms] connection: open "
         "connection to 127.0.0.1:38125 using outbound/direct[0]: dial tcp 127.0.0.1:38125: connect: connection refused",
         "stderr",
         "+0000 2026-12-18 12:01:41 ERROR [2593727735 0ms] connection: open connection to 127.0.0.1:38125 using "
         "outbound/direct[0]: dial tcp 127.0.0.1:38125: connect: connection refused",
         spdlog::level::err},
        {"\x1b[33mWARN\x1b[0m[0000] legacy DNS servers is deprecated in sing-box 1.12.0", "stderr",
         "WARN[0000] legacy DNS servers is deprecated in sing-box 1.12.0", spdlog::level::warn},
        {"\x1b[31mFATAL\x1b[0m[0000] start service: start inbound/mixed[1]: listen tcp 127.0.0.1:38123: bind: address "
         "already in use\r",
         "stderr",
         "FATAL[0000] start service: start inbound/mixed[1]: listen tcp 127.0.0.1:38123: bind: address already in use",
         spdlog::level::err},
        {"\x1b[37mTRACE\x1b[0m[0001] dns: exchange example.com. IN A", "stderr",
         "TRACE[0001] dns: exchange example.com. IN A", spdlog::level::info},
        {"PANIC[0002] service stopped", "stdout", "PANIC[0002] service stopped", spdlog::level::err},
        {"+0000 2026-12-18 12:01:44 WARN inbound/mixed[0]: sniff is deprecated", "stdout",
         "+0000 2026-12-18 12:01:44 WARN inbound/mixed[0]: sniff is deprecated", spdlog::level::warn},
        // Other CSI forms: the C1 introducer, private parameters, a sequence cut off at the end.
        {"\xc2\x9b" "1;31mERROR\xc2\x9b" "0m[0003] boom", "stderr", "ERROR[0003] boom", spdlog::level::err},
        {"\x1b[?25lINFO[0000] cursor hidden\x1b[", "stderr", "INFO[0000] cursor hidden", spdlog::level::info},
        // No level word of the engine's own: the pipe decides.
        {"panic: runtime error: invalid memory address", "stderr", "panic: runtime error: invalid memory address",
         spdlog::level::warn},
        {"goroutine 1 [running]:", "stdout", "goroutine 1 [running]:", spdlog::level::info},
        {"2026-12-18 INFORMATION only", "stderr", "2026-12-18 INFORMATION only", spdlog::level::warn},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.raw);
        const auto text = engine_log_line(c.raw);
        // Must be an ASSERT, since the optional is dereferenced right after.
        ASSERT_TRUE(text.has_value());
        EXPECT_EQ(*text, c.text);
        // The level is read from the cleaned text, where no escape sequence touches the level word
        // any more.
        EXPECT_EQ(engine_line_level(*text, c.label), c.level);
    }
    // Removing the colour codes leaves a single space, which must still count as blank; this holds
    // only if trimming comes after the removal.
    EXPECT_EQ(engine_log_line("\x1b[0m \x1b[36m\x1b[0m"), std::nullopt);
}

// Entries are independent of each other: an unknown key is skipped, and a value that is not a
// number leaves its default (20000 for the resume gap) without spoiling the valid entries beside
// it. A key not mentioned, such as the exit check, keeps its default too.
TEST(Timings, OverridesApplyOverDefaults) {
    auto t = parse_timings("monitorTick=50,reconnectAttempts=2,bogus=1,resumeGap=x");
    EXPECT_EQ(t.monitor_tick.count(), 50);
    EXPECT_EQ(t.reconnect_attempts, 2u);
    EXPECT_EQ(t.resume_gap.count(), 20000);
    EXPECT_EQ(t.exit_check.count(), 300);
}

// Either gap alone is enough, but it must exceed the limit: 20000 is not a resume and 20001 is.
// The wall gap is signed, and a clock moved back by 60000 must not count, as it would if the
// negative value were compared as unsigned.
TEST(PowerResume, GapRule) {
    struct Case {
        std::uint64_t mono;
        std::int64_t wall;
        bool resume;
    } cases[] = {{20000, 20000, false}, {20001, 0, true}, {0, 20001, true}, {2000, -60000, false}, {2000, 2000, false}};
    for (const auto& c : cases) EXPECT_EQ(is_resume_gap(c.mono, c.wall, 20000), c.resume) << c.mono << " " << c.wall;
}

TEST(PowerResume, GapsBetweenTwoReadings) {
    using namespace std::chrono;
    // The boot clock starts 50 s ahead of the monotonic one, as after an earlier sleep. That old
    // difference must not show up in the gaps, which depend only on what changed between the two
    // readings.
    const ClockReading before{seconds(100), seconds(150), system_clock::time_point(seconds(1'700'000'000))};
    // Running time advances all three clocks, sleep advances boot and wall but not monotonic, and
    // setting the clock moves wall alone.
    auto after = [&](seconds ran, seconds slept, seconds wall_set) {
        return ClockReading{before.monotonic + ran, before.boot + ran + slept, before.wall + ran + slept + wall_set};
    };
    struct Case {
        const char* what;
        ClockReading now;
        // Expected boot advance minus monotonic advance, in milliseconds. For the night asleep
        // that is 9 h minus 1 h, or 28,800,000.
        std::uint64_t mono;
        // Expected wall advance minus monotonic advance, so it contains both sleep and clock
        // changes. Ten minutes awake with the clock set 30 s forward gives 630 s minus 600 s, or
        // 30,000; setting it back an hour gives a negative value.
        std::int64_t wall;
        bool resume;
    } cases[] = {
        {"an hour awake, nothing else", after(hours(1), seconds(0), seconds(0)), 0, 0, false},
        {"a night asleep after an hour awake", after(hours(1), hours(8), seconds(0)), 28'800'000, 28'800'000, true},
        {"asleep exactly 20 s", after(seconds(5), seconds(20), seconds(0)), 20'000, 20'000, false},
        {"asleep 21 s", after(seconds(5), seconds(21), seconds(0)), 21'000, 21'000, true},
        {"wall clock set 30 s forward", after(minutes(10), seconds(0), seconds(30)), 0, 30'000, true},
        {"wall clock set an hour back", after(minutes(10), seconds(0), -hours(1)), 0, -3'600'000, false},
    };
    for (const auto& c : cases) {
        const auto gaps = resume_gaps(before, c.now);
        EXPECT_EQ(gaps.monotonic_ms, c.mono) << c.what;
        EXPECT_EQ(gaps.wall_ms, c.wall) << c.what;
        // Feeds the computed gaps, not the expected ones, into the rule, so the two functions are
        // checked together, including the exact 20 s boundary.
        EXPECT_EQ(is_resume_gap(gaps.monotonic_ms, gaps.wall_ms, 20000), c.resume) << c.what;
    }
}
