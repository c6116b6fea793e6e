#pragma once
// A stand-in `gsettings` put first on PATH: it records every call and passes it
// on to the real tool, except that "set" fails while fail_sets(true) is in force,
// and a set of one schema and key fails while fail_set_of(schema, key) is.
// Used only where a test must see which writes happen or make a write fail.

#include <cstdlib>
#include <filesystem>
#include <sstream>
#include <string>

#include "support/temp_dir.hpp"

namespace ravu2::test {

class RecordingGsettings {
public:
    RecordingGsettings() {
        const std::string script = "#!/bin/sh\n"
                                   "printf '%s\\n' \"$*\" >> '" + log().string() + "'\n"
                                   "if [ \"$1\" = set ] && [ -e '" + fail_flag().string() + "' ]; then\n"
                                   "  echo 'stand-in: writing is switched off' >&2; exit 1\n"
                                   "fi\n"
                                   "if [ \"$1\" = set ] && [ -e '" + fail_key().string() + "' ] && "
                                   "[ \"$2 $3\" = \"$(cat '" + fail_key().string() + "')\" ]; then\n"
                                   "  echo 'stand-in: this key is read-only' >&2; exit 1\n"
                                   "fi\n"
                                   "exec /usr/bin/gsettings \"$@\"\n";
        write_file(dir_ / "gsettings", script);
        std::filesystem::permissions(dir_ / "gsettings", std::filesystem::perms::owner_all);
        if (const char* p = std::getenv("PATH")) old_path_ = p;
        ::setenv("PATH", (dir_.path().string() + ":" + old_path_).c_str(), 1);
    }
    ~RecordingGsettings() { ::setenv("PATH", old_path_.c_str(), 1); }
    RecordingGsettings(const RecordingGsettings&) = delete;
    RecordingGsettings& operator=(const RecordingGsettings&) = delete;

    void fail_sets(bool on) {
        if (on) write_file(fail_flag(), "");
        else std::filesystem::remove(fail_flag());
    }
    void fail_set_of(const std::string& schema, const std::string& key) { write_file(fail_key(), schema + " " + key); }
    void clear() { std::filesystem::remove(log()); }
    int set_calls() const {
        int n = 0;
        for (const auto& line : lines())
            if (line.rfind("set ", 0) == 0) ++n;
        return n;
    }
    std::string last_set() const {
        std::string last;
        for (const auto& line : lines())
            if (line.rfind("set ", 0) == 0) last = line;
        return last;
    }

private:
    std::filesystem::path log() const { return dir_ / "calls.log"; }
    std::filesystem::path fail_flag() const { return dir_ / "fail-set"; }
    std::filesystem::path fail_key() const { return dir_ / "fail-key"; }
    std::vector<std::string> lines() const {
        std::vector<std::string> out;
        if (!std::filesystem::exists(log())) return out;
        std::istringstream in(read_file(log()));
        for (std::string line; std::getline(in, line);) out.push_back(line);
        return out;
    }
    TempDir dir_{"ravu2-gsettings"};
    std::string old_path_;
};

}  // namespace ravu2::test
