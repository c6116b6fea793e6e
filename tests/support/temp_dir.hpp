#pragma once
#include <filesystem>
#include <string>

namespace ravu2::test {

// A fresh folder removed with everything in it when the value goes away.
class TempDir {
public:
    explicit TempDir(const std::string& prefix = "ravu2-test");
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::filesystem::path& path() const { return path_; }
    std::filesystem::path operator/(const std::string& rel) const { return path_ / rel; }

private:
    std::filesystem::path path_;
};

std::string read_file(const std::filesystem::path& p);
void write_file(const std::filesystem::path& p, const std::string& text);
// The permission bits in octal ("600", "755"), or "missing".
std::string mode_of(const std::filesystem::path& p);

}  // namespace ravu2::test
