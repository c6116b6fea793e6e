# Unity builds: a target's sources compiled in a few batches, each batch one
# translation unit that includes its sources. Much of an object's compile time
# goes to the same templates (JSON, Asio, the formatting library, GoogleTest)
# and, in the desktop shell, the same toolkit headers, which every source of a
# module uses; a batch compiles them once. Used for the core, the shells, the
# test support and the test suites.
#
# CMake's own UNITY_BUILD is not used: its batch files include the sources by
# absolute path, so their text differs in every clone and the compile cache
# can never answer them directly. These batch files include the sources by a
# path relative to the batch file (the same in every clone whose build folder
# sits at the same place inside it).
#
# Sources are left out of the batches (and compiled alone) when they carry
# their own compile definitions or options, are generated, or have the
# SKIP_UNITY_BUILD_INCLUSION property (set anywhere in the same CMakeLists.txt).
# A batch holds the sources of one folder (a module, whose sources share its
# namespace), or the folders' lone sources together. Sources in one batch
# share one translation unit: names at namespace scope, anonymous namespaces
# included, must be unique among them; a macro a source defines must be
# #undef'd at its end.
#
# Turn it off with -DRAVU2_UNITY_BUILD=OFF (e.g. to see which file a compile
# error really belongs to, or for the fastest rebuild after editing one file).
option(RAVU2_UNITY_BUILD "Compile sources in batches (unity builds)" ON)
set(RAVU2_UNITY_BATCH_SIZE 8 CACHE STRING "Most sources in one batch, where a target names no size of its own")

# ravu2_unity_build(<target> [BATCH_SIZE <n>])
#   Batches of at most <n> sources (default RAVU2_UNITY_BATCH_SIZE), as evenly filled as possible.
#   The batches are made when the calling CMakeLists.txt ends, so properties
#   and sources given to the target after this call count.
function(ravu2_unity_build target)
  if(NOT RAVU2_UNITY_BUILD)
    return()
  endif()
  cmake_parse_arguments(U "" "BATCH_SIZE" "" ${ARGN})
  if(NOT U_BATCH_SIZE)
    set(U_BATCH_SIZE ${RAVU2_UNITY_BATCH_SIZE})
  endif()
  # A deferred call reads its arguments' variables when it runs: pass values.
  cmake_language(EVAL CODE "cmake_language(DEFER CALL _ravu2_unity_batches [[${target}]] ${U_BATCH_SIZE})")
endfunction()

function(_ravu2_unity_batches target batch_size)
  get_target_property(sources ${target} SOURCES)
  get_target_property(source_dir ${target} SOURCE_DIR)
  set(members "")
  set(folders "")
  foreach(src IN LISTS sources)
    if(NOT src MATCHES "\\.(cpp|cc|cxx)$")
      continue()
    endif()
    get_filename_component(abs "${src}" ABSOLUTE BASE_DIR "${source_dir}")
    get_source_file_property(skip "${abs}" SKIP_UNITY_BUILD_INCLUSION)
    get_source_file_property(defs "${abs}" COMPILE_DEFINITIONS)
    get_source_file_property(opts "${abs}" COMPILE_OPTIONS)
    get_source_file_property(generated "${abs}" GENERATED)
    if(skip OR defs OR opts OR generated)
      continue()
    endif()
    list(APPEND members "${abs}")
    get_filename_component(folder "${abs}" DIRECTORY)
    list(APPEND folders "${folder}")
  endforeach()
  list(REMOVE_DUPLICATES folders)
  set(dir "${CMAKE_CURRENT_BINARY_DIR}/unity/${target}")
  # Batch files of an earlier configuration that are no longer made.
  file(GLOB stale "${dir}/*.cpp")
  set(singles "")
  foreach(folder IN LISTS folders)
    set(group "")
    foreach(abs IN LISTS members)
      get_filename_component(f "${abs}" DIRECTORY)
      if(f STREQUAL folder)
        list(APPEND group "${abs}")
      endif()
    endforeach()
    list(LENGTH group count)
    if(count EQUAL 1)
      list(APPEND singles ${group})
      continue()
    endif()
    # Named after the folder, so a new folder renames no other batch.
    file(RELATIVE_PATH name "${PROJECT_SOURCE_DIR}" "${folder}")
    string(MAKE_C_IDENTIFIER "${name}" name)
    _ravu2_unity_write(${target} "${dir}" ${name} ${batch_size} "${group}")
  endforeach()
  # The lone sources of one-file modules, in batches of their own.
  list(LENGTH singles count)
  if(count GREATER 1)
    _ravu2_unity_write(${target} "${dir}" lone_sources ${batch_size} "${singles}")
  endif()
  list(REMOVE_ITEM stale ${written})
  if(stale)
    file(REMOVE ${stale})
  endif()
endfunction()

# Writes <group> as ceil(n / size) batch files <dir>/<name>_<i>.cpp, the first
# (n % batches) of them one source larger, and compiles them instead.
# Appends the files to `written` in the caller's scope.
function(_ravu2_unity_write target dir name batch_size group)
  list(LENGTH group count)
  math(EXPR batches "(${count} + ${batch_size} - 1) / ${batch_size}")
  math(EXPR base "${count} / ${batches}")
  math(EXPR larger "${count} % ${batches}")
  math(EXPR last_batch "${batches} - 1")
  set(next 0)
  foreach(batch RANGE ${last_batch})
    set(size ${base})
    if(batch LESS larger)
      math(EXPR size "${size} + 1")
    endif()
    math(EXPR end "${next} + ${size} - 1")
    set(content "// Generated by cmake/UnityBuild.cmake: these sources compiled as one.\n")
    set(batch_members "")
    foreach(i RANGE ${next} ${end})
      list(GET group ${i} abs)
      list(APPEND batch_members "${abs}")
      file(RELATIVE_PATH rel "${dir}" "${abs}")
      string(APPEND content "#include \"${rel}\"\n")
    endforeach()
    math(EXPR next "${end} + 1")
    set(unity_file "${dir}/${name}_${batch}.cpp")
    # Rewritten only when its text changes, so a reconfigure recompiles nothing.
    file(CONFIGURE OUTPUT "${unity_file}" CONTENT "${content}" @ONLY)
    set_source_files_properties(${batch_members} PROPERTIES HEADER_FILE_ONLY ON)
    target_sources(${target} PRIVATE "${unity_file}")
    # g++ reports a class whose base is in an anonymous namespace as soon as
    # its definition sits in an included file, which every batched source is.
    # On the batch only: the precompiled header keeps the target's own flags
    # (and so its compile-cache entries).
    set_source_files_properties("${unity_file}" PROPERTIES COMPILE_OPTIONS -Wno-subobject-linkage)
    list(APPEND written "${unity_file}")
  endforeach()
  set(written "${written}" PARENT_SCOPE)
endfunction()
