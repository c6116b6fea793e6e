#pragma once
// The formatting library's one big template, vformat_to<char>, is compiled into
// libfmt already. Without this declaration every source that logs compiles its
// own copy (with every argument writer it pulls in: integers, floats, 128-bit
// integers), about a quarter of an optimised object. Included through the
// precompiled header (cmake/PrecompiledHeaders.cmake), right after spdlog.

#include <spdlog/spdlog.h>

#if defined(SPDLOG_FMT_EXTERNAL) && defined(FMT_SHARED) && FMT_VERSION >= 90000 && FMT_VERSION < 100000
namespace fmt {
inline namespace v9 {
namespace detail {
extern template FMT_API void vformat_to<char>(buffer<char>&, basic_string_view<char>,
                                              basic_format_args<FMT_BUFFER_CONTEXT(char)>, locale_ref);
}  // namespace detail
}  // namespace v9
}  // namespace fmt
#endif
