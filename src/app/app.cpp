/*
 * Turns the shell's optional data folder into a result whose error a command can pass on.
 */
#include "app/app.hpp"

namespace ravu2 {

Result<std::filesystem::path> App::data_dir() {
    if (auto d = dir(AppDir::Data)) return *d;
    return fail("APP_DATA_DIR_UNAVAILABLE", "Failed to resolve the application data directory",
                json{{"reason", "unknown path"}});
}

}  // namespace ravu2
