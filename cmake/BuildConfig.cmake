# Embeds one build-configuration JSON file into the core. The local file is a
# template: the engine digest is taken from the engine actually used.
set(_cfg_src "${PROJECT_SOURCE_DIR}/config/build/${RAVU2_BUILD_CONFIG}.json")
set(_cfg_out "${PROJECT_BINARY_DIR}/generated/build-config.json")
if(NOT EXISTS "${_cfg_src}")
  message(FATAL_ERROR "unknown build configuration '${RAVU2_BUILD_CONFIG}' (no ${_cfg_src})")
endif()
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${_cfg_src}")

set(RAVU2_ENGINE_SHA256 "")
if(RAVU2_ENGINE_PATH)
  if(NOT EXISTS "${RAVU2_ENGINE_PATH}")
    message(FATAL_ERROR "RAVU2_ENGINE_PATH ${RAVU2_ENGINE_PATH} does not exist")
  endif()
  file(SHA256 "${RAVU2_ENGINE_PATH}" RAVU2_ENGINE_SHA256)
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${RAVU2_ENGINE_PATH}")
endif()

file(READ "${_cfg_src}" _cfg_text)
if(RAVU2_BUILD_CONFIG STREQUAL "local")
  string(REPLACE "@ENGINE_SHA256@" "${RAVU2_ENGINE_SHA256}" _cfg_text "${_cfg_text}")
endif()
file(CONFIGURE OUTPUT "${_cfg_out}" CONTENT "${_cfg_text}" @ONLY)

# The text becomes a C++ raw string in a generated source file.
file(CONFIGURE OUTPUT "${PROJECT_BINARY_DIR}/generated/build_config_text.cpp" CONTENT
"// Generated from config/build/${RAVU2_BUILD_CONFIG}.json; do not edit.
#include <string_view>
namespace ravu2 {
extern const std::string_view kBuildConfigText;
const std::string_view kBuildConfigText = R\"ravu2cfg(${_cfg_text})ravu2cfg\";
extern const std::string_view kBuildConfigName;
const std::string_view kBuildConfigName = \"${RAVU2_BUILD_CONFIG}\";
}
" @ONLY)
