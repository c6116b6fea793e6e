#pragma once

namespace ravu2::test {

// Folders of this checkout and build, and the engine the tests run. They are
// compiled into one small object only, so every other test object stays the
// same in any clone and the compile cache can share it.
const char* source_dir();
const char* binary_dir();
const char* configured_engine_path();

}  // namespace ravu2::test
