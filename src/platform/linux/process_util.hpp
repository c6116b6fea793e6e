#pragma once
// Small process utilities: finding a program, running one with captured
// output, and the summary text of a finished run.

#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace ravu2::platform::linux {

// A command to run: the program (a full path, or a bare name looked up on PATH),
// its arguments, and optional text written to its standard input.
struct CommandSpec {
    std::string program;
    std::vector<std::string> args;
    std::optional<std::string> input;
};

// A finished process: exit code (none when a signal ended it) and both streams.
struct CommandOutput {
    std::optional<int> exit_code;
    std::string out;
    std::string err;

    bool success() const { return exit_code && *exit_code == 0; }
};

// Either the finished process or the launch error's text.
using CommandResult = std::expected<CommandOutput, std::string>;
using CommandRunner = std::function<CommandResult(const CommandSpec&)>;

// Runs the command to completion with all three streams piped; waits without a time-out.
// The input (when given) is written and the pipe closed before the output is collected.
CommandResult run_command(const CommandSpec& spec);

// The first existing entry among the usual system folders, then the PATH entries.
std::optional<std::filesystem::path> find_executable_path(const std::string& name);

// The folders a program run as root may come from. PATH never counts: any of its
// entries (or an empty one, the current folder) may be writable by the user.
const std::vector<std::filesystem::path>& system_program_dirs();
// The first of `dirs` holding `name` as a root-owned executable regular file that
// neither group nor others may write, in a folder of the same kind (symbolic links
// resolved first). None when no folder has one.
std::optional<std::filesystem::path> find_system_program(const std::string& name,
                                                         const std::vector<std::filesystem::path>& dirs = system_program_dirs());

// Standard output and standard error (invalid UTF-8 replaced), joined by a line feed, trimmed.
std::string command_output_text(const CommandOutput& output);

// "status=Some(1), stderr=..." / "status=None, stderr=..." for log lines and details.
std::string command_status_text(const CommandOutput& output);

// Bytes decoded as UTF-8 with invalid sequences replaced by U+FFFD.
std::string lossy_utf8(std::string_view bytes);
// ASCII white space trimmed at both ends.
std::string trim_ws(std::string_view text);

}  // namespace ravu2::platform::linux
