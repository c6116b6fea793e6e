// Times the reading of an engine "/connections" answer of 1,000 and 10,000
// connections: JSON parse plus normalisation into the client's records, both
// through the whole document and through the streaming reader the fetch uses.
#include <chrono>
#include <cstdio>
#include <string>

#include "connections/connections.hpp"

using namespace ravu2;

namespace {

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
    for (int count : {1000, 10000}) {
        const std::string text = document_text(count);
        double best_parse = 1e9, best_total = 1e9, best_stream = 1e9;
        std::size_t kept = 0, streamed_kept = 0;
        for (int round = 0; round < 7; ++round) {
            // Whole document, then the records from it.
            auto t0 = std::chrono::steady_clock::now();
            json doc = json::parse(text);
            auto t1 = std::chrono::steady_clock::now();
            auto snapshot = connections::normalize_connections_snapshot(doc);
            connections::filter_current_application_connections(snapshot.connections, "/opt/ravu2/ravu2");
            auto t2 = std::chrono::steady_clock::now();
            kept = snapshot.connections.size();
            best_parse = std::min(best_parse, std::chrono::duration<double, std::milli>(t1 - t0).count());
            best_total = std::min(best_total, std::chrono::duration<double, std::milli>(t2 - t0).count());
            // The streaming reader the snapshot fetch uses.
            auto t3 = std::chrono::steady_clock::now();
            auto streamed = connections::read_connections_snapshot(text);
            connections::filter_current_application_connections(streamed->connections, "/opt/ravu2/ravu2");
            auto t4 = std::chrono::steady_clock::now();
            streamed_kept = streamed->connections.size();
            best_stream = std::min(best_stream, std::chrono::duration<double, std::milli>(t4 - t3).count());
        }
        std::printf("connections=%d bytes=%zu  document: parse=%.2f ms parse+normalise+filter=%.2f ms (%zu records)  "
                    "streaming read+filter=%.2f ms (%zu records)  [best of 7]\n",
                    count, text.size(), best_parse, best_total, kept, best_stream, streamed_kept);
    }
    return 0;
}
