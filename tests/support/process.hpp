#pragma once
#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <sys/types.h>

namespace ravu2::test {

struct RunResult {
    int exit_code = -1;      // -1 when killed by a signal or timed out
    int term_signal = 0;
    bool timed_out = false;
    std::string out;
    std::string err;
};

struct RunOptions {
    std::map<std::string, std::string> env;  // added to (or replacing in) the current environment
    std::vector<std::string> unset_env;
    std::optional<std::string> input;
    std::chrono::milliseconds timeout{120000};
    std::optional<std::string> cwd;
};

// Runs argv[0] (looked up on PATH) with the arguments, never through a shell.
RunResult run(const std::vector<std::string>& argv, const RunOptions& opts = {});

// A child process that keeps running until stopped (or the value goes away).
class Child {
public:
    Child(const std::vector<std::string>& argv, const RunOptions& opts = {});
    ~Child();
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;
    pid_t pid() const { return pid_; }
    bool running();
    // SIGTERM, then SIGKILL after the grace period; returns the wait status.
    int stop(std::chrono::milliseconds grace = std::chrono::milliseconds(5000));
    // Output collected so far (stdout and stderr go to one file).
    std::string output() const;
    // Writes to the child's standard input / closes it.
    void write_input(const std::string& text);
    void close_input();

private:
    pid_t pid_ = -1;
    int stdin_fd_ = -1;
    std::string log_path_;
    bool reaped_ = false;
    int status_ = 0;
};

}  // namespace ravu2::test
