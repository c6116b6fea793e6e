// Benchmark (not a test): the peak resident memory of `ravu2-headless invoke`
// writing the diagnostics archive over 225 MiB of logs (five 25 MiB client logs,
// four 25 MiB service logs; the budgets take three of each), printed beside the
// same export with empty log folders. The difference is what the export itself
// holds while it archives the logs.
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/headless.hpp"
#include "support/temp_dir.hpp"

using namespace ravu2::test;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

constexpr std::size_t kFileBytes = 25u * 1024 * 1024;

// Log lines of the usual shape, so the redaction has something to read.
void write_log(const fs::path& path, int seed) {
    std::ofstream out(path, std::ios::binary);
    std::string line;
    std::size_t written = 0;
    for (std::size_t i = 0; written < kFileBytes; ++i) {
        line = "2026-12-14T20:45:12.518+00:00 info ravu2::vpn [sing-box] outbound/vless[node-" + std::to_string(seed) +
               "]: outbound connection to www.google.com:443 id=" + std::to_string(i) + "\n";
        if (written + line.size() > kFileBytes) line.resize(kFileBytes - written);
        out << line;
        written += line.size();
    }
}

struct Measure {
    long peak_kib = 0;
    double seconds = 0;
    bool ok = false;
};

// Runs one export in a child and reads that child's own peak resident size.
Measure export_once(const fs::path& home, const fs::path& service_dir) {
    auto env = isolated_env(home);
    env["RAVU2_TEST_OVERRIDES"] = nlohmann::json{{"diagnosticServiceLogDir", service_dir.string()}}.dump();
    const std::string request = nlohmann::json{{"request", {{"channel", "app:exportDiagnosticLogs"}, {"payload", nullptr}}}}.dump();
    const std::string exe = headless_path().string();
    const auto t0 = Clock::now();
    const pid_t pid = ::fork();
    if (pid == 0) {
        for (const auto& [k, v] : env) ::setenv(k.c_str(), v.c_str(), 1);
        std::freopen("/dev/null", "w", stdout);
        std::freopen("/dev/null", "w", stderr);
        ::execl(exe.c_str(), exe.c_str(), "invoke", request.c_str(), static_cast<char*>(nullptr));
        ::_exit(127);
    }
    Measure m;
    int status = 0;
    rusage usage{};
    if (pid > 0 && ::wait4(pid, &status, 0, &usage) == pid) {
        m.peak_kib = usage.ru_maxrss;
        m.ok = WIFEXITED(status) && WEXITSTATUS(status) == 0;
    }
    m.seconds = std::chrono::duration<double>(Clock::now() - t0).count();
    return m;
}

fs::path prepare_home(const TempDir& home) {
    fs::create_directories(home.path() / "Desktop");
    fs::create_directories(home.path() / ".config");
    std::ofstream(home.path() / ".config/user-dirs.dirs") << "XDG_DESKTOP_DIR=\"$HOME/Desktop\"\n";
    const fs::path logs = home.path() / ".local/share/com.ravu2.desktop/logs";
    fs::create_directories(logs);
    return logs;
}

}  // namespace

int main() {
    TempDir empty_home("ravu2-bench-diag-empty"), empty_service("ravu2-bench-varlog-empty");
    prepare_home(empty_home);
    TempDir home("ravu2-bench-diag"), service("ravu2-bench-varlog");
    const fs::path logs = prepare_home(home);
    for (int i = 0; i < 5; ++i) write_log(logs / ("ravu2." + std::to_string(i) + ".log"), i);
    write_log(service.path() / "ravu2-vpn-sing-box.log", 10);
    for (int i = 1; i < 4; ++i) write_log(service.path() / ("ravu2-vpn-sing-box.log." + std::to_string(i)), 10 + i);

    const Measure base = export_once(empty_home.path(), empty_service.path());
    const Measure big = export_once(home.path(), service.path());
    if (!base.ok || !big.ok) {
        std::fprintf(stderr, "export failed\n");
        return 1;
    }
    std::printf("diagnostics archive, 225 MiB of logs (150 MiB archived)\n");
    std::printf("  peak RSS, empty log folders (baseline): %8.1f MiB  %.2f s\n", base.peak_kib / 1024.0, base.seconds);
    std::printf("  peak RSS, 225 MiB of logs:              %8.1f MiB  %.2f s\n", big.peak_kib / 1024.0, big.seconds);
    std::printf("  held by the export:                     %8.1f MiB\n", (big.peak_kib - base.peak_kib) / 1024.0);
    return 0;
}
