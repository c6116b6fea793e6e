/*
 * Follows an ipc_invoke call from its raw argument text to the answer. Some tests call the reader
 * alone: text goes in, and a channel with a payload or an error message comes out. The envelope
 * test covers the other end, where a result becomes the JSON text sent back. The fixture joins
 * both through an application with two routed handlers, and the headless tests feed requests line
 * by line to a child process. Unreadable text is rejected before a handler runs, while a failure
 * after reading comes back inside an envelope.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <future>

#include "application/application.hpp"
#include "support/headless.hpp"
#include "support/recording_shell.hpp"
#include "support/temp_dir.hpp"

using namespace ravu2;
using namespace ravu2::test;

// A request is either an object with named members or an array holding the channel and then the
// payload by position. A payload left out and a payload of null both read as null, so a caller
// cannot tell them apart. The channel is kept exactly as written, including blanks around it.
TEST(InvokeRequestReader, AcceptedForms) {
    struct Case {
        const char* args;
        std::string channel;
        json payload;
    };
    const Case cases[] = {
        {R"({"request":{"channel":"vpn:getStatus"}})", "vpn:getStatus", nullptr},
        {R"({"request":{"channel":"vpn:getStatus","payload":null}})", "vpn:getStatus", nullptr},
        {R"({"request":{"payload":{"a":1},"channel":"x"}})", "x", json{{"a", 1}}},
        {R"({"request":{"channel":"vpn:getStatus","extra":true}})", "vpn:getStatus", nullptr},
        {R"({"request":["vpn:getStatus"]})", "vpn:getStatus", nullptr},
        {R"({"request":["vpn:getStatus",{"a":1}]})", "vpn:getStatus", json{{"a", 1}}},
        {R"({"request":{"channel":" vpn:getStatus "}})", " vpn:getStatus ", nullptr},
        {R"({"request":{"channel":"a","payload":[1,"x"]},"other":1})", "a", json::array({1, "x"})},
        // Repeated keys inside the payload are the payload's own business: the later one is held.
        {R"({"request":{"channel":"a","payload":{"k":1,"k":2}}})", "a", json{{"k", 2}}},
        // Members that are not read may repeat, as they are ignored anyway.
        {R"({"request":{"channel":"a","extra":1,"extra":2},"x":1,"x":2})", "a", nullptr},
    };
    for (const auto& c : cases) {
        auto r = read_invoke_request(c.args);
        // The streamed text is evaluated only when the assertion fails, so error() is not called
        // on a result that holds a value.
        ASSERT_TRUE(r) << c.args << ": " << r.error();
        EXPECT_EQ(r->channel, c.channel) << c.args;
        EXPECT_EQ(r->payload, c.payload) << c.args;
    }
}

namespace {
// A request whose payload nests `levels` arrays (or objects).
std::string deep_request(std::size_t levels, bool objects) {
    // With levels = 2 the payload is [[1]] in the array form and {"k":{"k":1}} in the object form.
    std::string open = objects ? R"({"k":)" : "[", close = objects ? "}" : "]";
    std::string text = R"({"request":{"channel":"vpn:getStatus","payload":)";
    // The 3 counts the innermost 1 and the two closing braces; with the room reserved, the loops
    // append without reallocating.
    text.reserve(text.size() + levels * (open.size() + close.size()) + 3);
    for (std::size_t i = 0; i < levels; ++i) text += open;
    text += "1";
    for (std::size_t i = 0; i < levels; ++i) text += close;
    return text + "}}";
}
}  // namespace

TEST(InvokeRequestReader, RejectedForms) {
    struct Case {
        // Owned text, because deep_request returns a temporary that a plain pointer would outlive.
        std::string args;
        const char* complaint;
    };
    // Each complaint is a fragment to be found inside the message, not the whole message. In the
    // array form the channel is required and the payload optional, so no elements and three
    // elements are both wrong lengths.
    const Case cases[] = {
        {R"({"request":[]})", "invalid length 0"},
        {R"({"request":["a",1,2]})", "invalid length 3, expected fewer elements in array"},
        {R"({"request":[5]})", "invalid type: integer `5`, expected a string"},
        {R"({"request":{"channel":5}})", "invalid type: integer `5`, expected a string"},
        {R"({"request":{"payload":{}}})", "missing field `channel`"},
        {R"({"request":{"channel":"a","channel":"b"}})", "duplicate field `channel`"},
        {R"({"request":{"channel":"a","payload":1,"payload":2}})", "duplicate field `payload`"},
        {R"({"request":"vpn:getStatus"})", "invalid type: string \"vpn:getStatus\""},
        {R"({"request":7})", "invalid type: integer `7`"},
        {R"({"request":true})", "invalid type: boolean `true`"},
        {R"({"request":null})", "invalid type: null"},
        {R"({"other":{}})", "missing required key request"},
        {R"([])", "missing required key request"},
        {R"({"request":{"channel":"a"},"request":{"channel":"b"}})", "duplicate key `request`"},
        {R"({"request":)", "parse error"},
        // Nesting is refused while parsing, before any copy of the value could overflow the stack.
        {deep_request(100000, false), "JSON nesting deeper than 128 levels"},
        {deep_request(60000, true), "JSON nesting deeper than 128 levels"},
    };
    for (const auto& c : cases) {
        auto r = read_invoke_request(c.args);
        // Failure output shows only the first 80 characters: 60000 nested objects at six
        // characters a level make more than 360000.
        ASSERT_FALSE(r) << c.args.substr(0, 80) << " read as " << r->channel;
        // The message has to name both the command and the argument, even for input such as []
        // where no request key was written.
        EXPECT_NE(r.error().find("ipc_invoke"), std::string::npos) << r.error();
        EXPECT_NE(r.error().find("request"), std::string::npos) << r.error();
        EXPECT_NE(r.error().find(c.complaint), std::string::npos) << c.args.substr(0, 80) << " -> " << r.error();
    }
}

TEST(InvokeEnvelope, WireForms) {
    EXPECT_EQ(envelope_text(json(nullptr)), R"({"ok":true,"data":null,"error":null})");
    // Keys inside the data come out sorted, so b, a is written as a, b, while the envelope's own
    // members keep the fixed order ok, data, error.
    EXPECT_EQ(envelope_text(json{{"b", 1}, {"a", 2}}), R"({"ok":true,"data":{"a":2,"b":1},"error":null})");
    EXPECT_EQ(envelope_text(std::unexpected(app_error("X_FAILED", "It failed"))),
              R"({"ok":false,"data":null,"error":{"code":"X_FAILED","message":"It failed"}})");
    // The details member is written only when the error carries details; in the case above it is
    // absent, not null.
    EXPECT_EQ(envelope_text(std::unexpected(app_error("X_FAILED", "It failed", json{{"reason", "r"}, {"a", 1}}))),
              R"({"ok":false,"data":null,"error":{"code":"X_FAILED","message":"It failed","details":{"a":1,"reason":"r"}}})");
    // Details that are not an object pass unchanged; null details are present details.
    EXPECT_EQ(envelope_text(std::unexpected(app_error("X", "m", json::array({1})))),
              R"({"ok":false,"data":null,"error":{"code":"X","message":"m","details":[1]}})");
    // The debug form escapes quotes in the message and prints the details as compact JSON inside
    // Some(...), or None when there are none.
    EXPECT_EQ(to_debug_string(app_error("X", "m \"q\"", json{{"state", "activeRuntime"}})),
              R"(AppError { code: "X", message: "m \"q\"", details: Some({"state":"activeRuntime"}) })");
    EXPECT_EQ(to_debug_string(app_error("X", "m")), R"(AppError { code: "X", message: "m", details: None })");
}

namespace {

// Members are built in the order declared: the shell needs the path of home, and the application
// is given the shell and the tray. Destruction runs the other way, so the application goes before
// the objects it was given. Keep this order when adding members.
struct InvokeFixture {
    TempDir home;
    RecordingShell shell{home.path()};
    NoTray tray;
    Application application{shell, tray, {.log_to_stderr = true}};
    // Counts runs of the vpn:getStatus handler only; vpn:stop does not touch it.
    std::atomic<int> routed{0};

    InvokeFixture() {
        // Echoes its arguments, so a test can see in the answer which payload and window name
        // reached the handler.
        application.router().add("vpn:getStatus",
                                  [this](App&, const std::string& window, const json& payload) -> Task<Result<json>> {
                                      ++routed;
                                      co_return json{{"payload", payload}, {"window", window}};
                                  });
        application.router().add("vpn:stop", [](App&, const std::string&, const json&) -> Task<Result<json>> {
            co_return json(nullptr);
        });
    }

    // Turns the callback style of dispatch_invoke into a plain return value. The promise lives on
    // this stack frame and is captured by reference, so a handled call has to wait for its
    // callback here. The callback must come exactly once: a second set_value would throw, and
    // without a first one get() keeps waiting.
    std::pair<bool, std::string> invoke(std::string_view command, const std::string& args) {
        std::promise<std::pair<bool, std::string>> done;
        auto fut = done.get_future();
        bool handled = application.dispatch_invoke(command, args, "main", [&](bool accepted, std::string text) {
            done.set_value({accepted, std::move(text)});
        });
        // No callback is awaited for a command that was not taken. The flag is false here as it is
        // for a rejected request, so the text is what tells the two apart.
        if (!handled) return {false, "not handled"};
        return fut.get();
    }
};

}  // namespace

TEST(InvokeCommand, AnswersEnvelopesAndRejectsUnreadableRequests) {
    InvokeFixture f;
    auto [ok1, text1] = f.invoke("ipc_invoke", R"({"request":["vpn:getStatus",{"a":1}]})");
    EXPECT_TRUE(ok1);
    EXPECT_EQ(text1, R"({"ok":true,"data":{"payload":{"a":1},"window":"main"},"error":null})");

    auto [ok2, text2] = f.invoke("ipc_invoke", R"({"request":{"channel":"vpn:stop"}})");
    EXPECT_TRUE(ok2);
    EXPECT_EQ(text2, R"({"ok":true,"data":null,"error":null})");

    // An unknown channel is still an accepted call: the request was readable, so the failure
    // travels in an envelope with ok false and the channel and payload repeated in its details.
    auto [ok3, text3] = f.invoke("ipc_invoke", R"({"request":{"channel":"vpn:setError","payload":{"detail":"d"}}})");
    EXPECT_TRUE(ok3);
    EXPECT_EQ(text3,
              R"({"ok":false,"data":null,"error":{"code":"UNKNOWN_IPC_CHANNEL","message":"The requested IPC channel is not implemented","details":{"channel":"vpn:setError","payload":{"detail":"d"}}}})");

    // The value is 1 here, from the first call; the vpn:stop and vpn:setError calls left the
    // counter alone.
    const int before = f.routed.load();
    for (const char* bad : {R"({"request":[]})", R"({"request":["vpn:getStatus",1,2]})",
                            R"({"request":{"channel":"vpn:getStatus","channel":"vpn:getStatus"}})"}) {
        auto [accepted, text] = f.invoke("ipc_invoke", bad);
        EXPECT_FALSE(accepted) << bad;
        // A rejection is plain message text, so nothing in it may look like the start of an
        // envelope.
        EXPECT_EQ(text.find("{\"ok\""), std::string::npos) << "no envelope for " << bad;
    }
    EXPECT_EQ(f.routed.load(), before) << "the router is not called for unreadable requests";

    // Only the command named exactly "ipc_invoke" is ours.
    for (const char* other : {"ipc_invoke ", "IPC_INVOKE", "plugin:event|listen", ""})
        EXPECT_EQ(f.invoke(other, R"({"request":["vpn:getStatus"]})").second, "not handled") << other;
}

TEST(InvokeRequestReader, NestingUpToTheBoundIsRead) {
    auto r = read_invoke_request(deep_request(126, false));  // with "request" and the payload itself: 128 levels
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->channel, "vpn:getStatus");
    // 127 arrays inside the two enclosing objects make 129 levels, one over the bound.
    EXPECT_FALSE(read_invoke_request(deep_request(127, false)));
}

// Two refused lines are followed by a readable one, which shows that the process survives the deep
// input and keeps its place in the input stream.
TEST(InvokeCommand, HeadlessSessionRefusesDeepNestingAndGoesOn) {
    TempDir home;
    RunOptions opts;
    opts.env = isolated_env(home.path());
    opts.input = deep_request(100000, false) + "\n" + deep_request(60000, true) + "\n" + R"({"request":["a:b"]})" + "\n";
    auto r = run({headless_path().string(), "session"}, opts);
    ASSERT_EQ(r.exit_code, 0) << r.err.substr(0, 2000);
    std::istringstream lines(r.out);
    std::vector<json> replies;
    // Parsing without exceptions yields a discarded value for a line that is not JSON. Such lines,
    // and objects without a reply member, are passed over, so other output between the replies
    // does not disturb the count.
    for (std::string line; std::getline(lines, line);)
        if (auto j = json::parse(line, nullptr, false); j.is_object() && j.contains("reply")) replies.push_back(j["reply"]);
    // Fatal on a wrong count, because the checks below index the replies directly.
    ASSERT_EQ(replies.size(), 3u) << r.out;
    for (int i = 0; i < 2; ++i) {
        EXPECT_NE(replies[i].value("rejected", "").find("invalid args `request` for command `ipc_invoke`: JSON nesting deeper than 128 levels"),
                  std::string::npos)
            << replies[i];
    }
    EXPECT_EQ(replies[2]["error"]["code"], "UNKNOWN_IPC_CHANNEL");
}

// The repeated channel must still be visible to the reader. Had the line first been turned into a
// json value, the repetition would have collapsed into one key and the request would have passed.
TEST(InvokeCommand, HeadlessSessionReadsEachLineAsWritten) {
    TempDir home;
    RunOptions opts;
    opts.env = isolated_env(home.path());
    // Starting from a std::string makes each + a string concatenation; two literals cannot be
    // added.
    opts.input = std::string(R"({"request":{"channel":"vpn:setError","channel":"x"}})") + "\n" +
                 R"({"request":[" vpn:start"]})" + "\n";
    auto r = run({headless_path().string(), "session"}, opts);
    ASSERT_EQ(r.exit_code, 0) << r.err;
    std::istringstream lines(r.out);
    std::string first, second;
    // The first two output lines are taken as the replies in input order, with no filtering of
    // other lines.
    std::getline(lines, first);
    std::getline(lines, second);
    auto one = json::parse(first)["reply"];
    EXPECT_TRUE(one.contains("rejected")) << first;
    auto two = json::parse(second)["reply"];
    EXPECT_EQ(two["error"]["code"], "UNKNOWN_IPC_CHANNEL");
    // The leading blank comes back in the details, so the channel was not trimmed on its way to
    // the lookup.
    EXPECT_EQ(two["error"]["details"], (json{{"channel", " vpn:start"}, {"payload", nullptr}}));
    // End of input is an exit request: the graceful exit runs and ends with code 0.
    EXPECT_NE(r.err.find("[app] event=app.exit.stop.begin"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("[app] event=app.exit.finish"), std::string::npos) << r.err;
}
