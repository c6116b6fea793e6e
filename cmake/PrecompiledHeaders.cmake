# The heavy library headers nearly every source includes, parsed once per
# target instead of once per source. Library headers only, and one project
# header that just declares where the formatting library's instances live: the
# project's own headers change too often. Named relative to src/ (<core/...>),
# so no clone's absolute path reaches the generated header or the cache key.
# Precompiled headers must be built with the flags of the sources that use
# them, so the core (optimised) and the tests (-O0) each have their own.
set(RAVU2_PCH_HEADERS
  <algorithm> <atomic> <chrono> <expected> <filesystem> <fstream> <functional> <map>
  <memory> <mutex> <optional> <set> <sstream> <string> <string_view> <thread> <vector>
  <asio.hpp> <asio/experimental/awaitable_operators.hpp> <nlohmann/json.hpp> <spdlog/spdlog.h> <core/fmt_instances.hpp>)
set(RAVU2_TEST_PCH_HEADERS ${RAVU2_PCH_HEADERS} <gtest/gtest.h> <httplib.h>)

# ravu2_reuse_core_pch(<target>): an optimised target compiled with the core's
# flags (the headless shell, the benchmarks) reuses the core's precompiled
# header. The header was built with the core's private definitions, and g++
# refuses it unless they are defined alike here (harmless where unused).
function(ravu2_reuse_core_pch target)
  target_precompile_headers(${target} REUSE_FROM ravu2_core)
  target_compile_definitions(${target} PRIVATE $<TARGET_PROPERTY:simdjson::simdjson,INTERFACE_COMPILE_DEFINITIONS>)
endfunction()
