find_package(PkgConfig REQUIRED)
find_package(Threads REQUIRED)
find_package(nlohmann_json 3.11 REQUIRED)
find_package(simdjson 3 REQUIRED)
find_package(spdlog REQUIRED)
find_package(CURL REQUIRED)
find_package(OpenSSL 3 REQUIRED)
pkg_check_modules(LIBZIP REQUIRED IMPORTED_TARGET libzip)

# Standalone Asio (header only).
find_path(ASIO_INCLUDE_DIR asio.hpp REQUIRED)
add_library(ravu2_asio INTERFACE)
target_include_directories(ravu2_asio SYSTEM INTERFACE ${ASIO_INCLUDE_DIR})
target_compile_definitions(ravu2_asio INTERFACE ASIO_STANDALONE ASIO_NO_DEPRECATED)

if(RAVU2_BUILD_DESKTOP)
  pkg_check_modules(GTK3 REQUIRED IMPORTED_TARGET gtk+-3.0)
  pkg_check_modules(WEBKIT REQUIRED IMPORTED_TARGET webkit2gtk-4.1)
  pkg_check_modules(SOUP3 REQUIRED IMPORTED_TARGET libsoup-3.0)
  pkg_check_modules(BROTLI REQUIRED IMPORTED_TARGET libbrotlienc libbrotlidec)
  # GModule's flags export every symbol of the program, for GtkBuilder's lookup
  # of signal handlers by name, which nothing here uses; the loader would walk
  # those thousands of symbols on each start.
  foreach(_pkg PkgConfig::GTK3 PkgConfig::WEBKIT PkgConfig::SOUP3)
    get_target_property(_options ${_pkg} INTERFACE_LINK_OPTIONS)
    if(_options)
      list(REMOVE_ITEM _options "-Wl,--export-dynamic")
      set_target_properties(${_pkg} PROPERTIES INTERFACE_LINK_OPTIONS "${_options}")
    endif()
  endforeach()
endif()
