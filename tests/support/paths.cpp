/*
 * Turns three macros set at compile time into functions callers can link against.
 */
#include "support/paths.hpp"

namespace ravu2::test {

const char* source_dir() { return RAVU2_TEST_SOURCE_DIR; }
const char* binary_dir() { return RAVU2_TEST_BINARY_DIR; }
const char* configured_engine_path() { return RAVU2_TEST_ENGINE_PATH; }

}  // namespace ravu2::test
