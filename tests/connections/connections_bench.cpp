// Times the reading of an engine "/connections" answer of 1,000 and 10,000
// connections on one core: the general JSON library's parse and normalisation
// of the whole document (the baseline), beside the reader the fetch uses.
#include <sched.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "connections/connections.hpp"

using namespace ravu2;

namespace {

// Every varying value is derived from the index, so each run times the same text. For i = 300 the
// address ends in 50, the first chain is node-6 and the upload is 1024 * 9 = 9216. The process
// path differs from the one given to the filter below.
std::string document_text(int count) {
    json list = json::array();
    for (int i = 0; i < count; ++i) {
        list.push_back({{"id", "7f0c" + std::to_string(100000 + i) + "-3a1b-4c2d-9e8f-1234567890ab"},
                        {"metadata",
                         {{"network", "tcp"}, {"type", "mixed/mixed-in"}, {"sourceIP", "127.0.0.1"},
                          {"destinationIP", "93.184.216." + std::to_string(i % 250)}, {"sourcePort", std::to_string(40000 + i % 20000)},
                          {"destinationPort", "443"}, {"host", "host" + std::to_string(i) + ".example.com"}, {"dnsMode", "normal"},
                          {"processPath", "/usr/lib/firefox/firefox (user)"}}},
                        {"upload", 1024 * (i % 97)},
                        {"download", 65536 * (i % 89)},
                        {"start", "2026-12-17T03:00:00.123456789Z"},
                        {"chains", {"node-" + std::to_string(i % 7), "selectorMain"}},
                        {"rule", "final"},
                        {"rulePayload", ""}});
    }
    return json{{"downloadTotal", 123456789}, {"uploadTotal", 9876543}, {"connections", list}, {"memory", 12345678}}.dump();
}

}  // namespace

int main() {
    // One core, as the monitor's poll gets on a busy machine.
    cpu_set_t one;
    // The set starts uninitialised and has to be cleared before a core is added.
    CPU_ZERO(&one);
    CPU_SET(sched_getcpu(), &one);
    // Process id 0 means the calling thread, which is pinned to the core it is already running on.
    sched_setaffinity(0, sizeof one, &one);
    auto ms = [](auto a, auto b) { return std::chrono::duration<double, std::milli>(b - a).count(); };
    // Takes a copy, so sorting leaves the caller's samples in order. The list must not be empty;
    // with 9 samples the result is element 4.
    auto median = [](std::vector<double> v) {
        std::sort(v.begin(), v.end());
        return v[v.size() / 2];
    };
    for (int count : {1000, 10000}) {
        const std::string text = document_text(count);
        std::vector<double> parse, total, reader;
        std::size_t kept = 0, read_kept = 0;
        // Both ways are timed in the same round, so a slow spell of the machine tends to affect
        // both.
        for (int round = 0; round < 9; ++round) {
            // Baseline: the whole document, then the records from it.
            auto t0 = std::chrono::steady_clock::now();
            json doc = json::parse(text);
            auto t1 = std::chrono::steady_clock::now();
            auto snapshot = connections::normalize_connections_snapshot(doc);
            connections::filter_current_application_connections(snapshot.connections, "/opt/ravu2/ravu2");
            auto t2 = std::chrono::steady_clock::now();
            kept = snapshot.connections.size();
            parse.push_back(ms(t0, t1));
            // Measured from t0 as well, so the total includes the parse time.
            total.push_back(ms(t0, t2));
            // The reader the snapshot fetch uses.
            auto t3 = std::chrono::steady_clock::now();
            auto read = connections::read_connections_snapshot(text);
            connections::filter_current_application_connections(read->connections, "/opt/ravu2/ravu2");
            auto t4 = std::chrono::steady_clock::now();
            // Read after t4, outside the timed span. The document and both snapshots are freed at
            // the end of the round, so releasing them is not timed either.
            read_kept = read->connections.size();
            reader.push_back(ms(t3, t4));
        }
        // The two record counts are printed so that a reader can see whether both ways kept the
        // same number.
        std::printf("connections=%d bytes=%zu  baseline document parse=%.2f ms, parse+normalise+filter=%.2f ms (%zu records)  "
                    "fetch reader read+filter=%.2f ms (%zu records)  [median of 9, one core; best %.2f ms]\n",
                    count, text.size(), median(parse), median(total), kept, median(reader), read_kept,
                    *std::min_element(reader.begin(), reader.end()));
    }
    return 0;
}
