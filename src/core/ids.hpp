#pragma once
// Random identifiers.

#include <string>

namespace ravu2 {

// A random (version 4) UUID in lower-case hex groups 8-4-4-4-12, from the
// system's random source (the process ends when that source is gone).
std::string uuid_v4();

}  // namespace ravu2
