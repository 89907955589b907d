# Shared build settings and the helpers every folder uses to declare its
# library, its tests and its fuzz targets.

find_program(CCACHE_PROGRAM ccache)
if(CCACHE_PROGRAM)
  set(CMAKE_C_COMPILER_LAUNCHER ${CCACHE_PROGRAM})
  set(CMAKE_CXX_COMPILER_LAUNCHER ${CCACHE_PROGRAM})
endif()

# The engine's libraries also go into one shared library (examples/).
set(CMAKE_POSITION_INDEPENDENT_CODE ON)

if(NOT CMAKE_BUILD_TYPE AND NOT CMAKE_CONFIGURATION_TYPES)
  set(CMAKE_BUILD_TYPE Debug CACHE STRING "Build type" FORCE)
endif()

add_library(project_warnings INTERFACE)
target_compile_options(project_warnings INTERFACE -Wall -Wextra)
# GCC 12's optimiser reports impossible overlaps inside std::string copies
# (its bug 105329); the warning says nothing about our code there.
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND CMAKE_CXX_COMPILER_VERSION VERSION_GREATER_EQUAL 12
   AND CMAKE_CXX_COMPILER_VERSION VERSION_LESS 13)
  target_compile_options(project_warnings INTERFACE -Wno-restrict)
endif()

add_library(project_options INTERFACE)
target_include_directories(project_options INTERFACE ${PROJECT_SOURCE_DIR})
# __FILE__ names files from the root of the source tree, so compile results
# do not depend on where the tree is (unity batches include sources by their
# full path).
target_compile_options(project_options INTERFACE -fmacro-prefix-map=${PROJECT_SOURCE_DIR}/=)
target_compile_definitions(project_options INTERFACE
  BOOST_ASIO_NO_DEPRECATED
  BOOST_BIND_GLOBAL_PLACEHOLDERS)
if(SANITIZE)
  target_compile_options(project_options INTERFACE
    -fsanitize=address,undefined -fno-sanitize-recover=undefined -fno-omit-frame-pointer)
  target_link_options(project_options INTERFACE -fsanitize=address,undefined)
  # Line tables are all a sanitizer report or a debugger's backtrace needs to
  # name file and line; full debug information costs compile time and space.
  set(SANITIZE_DEBUG_INFO "-g1" CACHE STRING "Debug information flag of the sanitizer build")
  if(SANITIZE_DEBUG_INFO)
    target_compile_options(project_options INTERFACE ${SANITIZE_DEBUG_INFO})
  endif()
endif()

# Each test program and fuzz replay links most of the project, and a build
# from empty holds over a hundred of them: relative relocations packed into
# one table (the sanitizer's per-check data makes millions of them) and
# compressed line tables take about a third off the build's size on disk.
# Sanitizer reports and debuggers read both.
include(CheckLinkerFlag)
foreach(flag "-z,pack-relative-relocs" "--compress-debug-sections=zlib")
  string(MAKE_C_IDENTIFIER "LINKER_HAS_${flag}" have)
  check_linker_flag(CXX "LINKER:${flag}" ${have})
  if(${have})
    target_link_options(project_options INTERFACE "LINKER:${flag}")
  endif()
endforeach()

# Static libraries are thin archives: they name the objects the build already
# holds instead of holding copies (about 650 MB of a build from empty). They
# are only linked here, never installed or moved.
foreach(lang C CXX)
  set(CMAKE_${lang}_ARCHIVE_CREATE "<CMAKE_AR> qcT <TARGET> <LINK_FLAGS> <OBJECTS>")
  set(CMAKE_${lang}_ARCHIVE_APPEND "<CMAKE_AR> qT <TARGET> <LINK_FLAGS> <OBJECTS>")
endforeach()

# UNITY=ON compiles each target's sources in batches (CI's cold build is
# dominated by headers and template instances every test file repeats).
option(UNITY "Compile each target's sources in batches" OFF)
set(UNITY_BATCH_SIZE 8 CACHE STRING "Sources per batch when UNITY is on")
if(FUZZ)
  target_compile_options(project_options INTERFACE -fsanitize=fuzzer-no-link)
endif()

# project_library(<target> SOURCES ... [DEPS ...])
# One static library per folder, named after its path (engine_core_common).
function(project_library name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_library(${name} STATIC ${ARG_SOURCES})
  target_link_libraries(${name} PUBLIC project_options ${ARG_DEPS} PRIVATE project_warnings)
  project_unity(${name})
endfunction()

function(project_unity name)
  if(UNITY)
    set_target_properties(${name} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE ${UNITY_BATCH_SIZE})
  endif()
endfunction()

# project_test(<target> SOURCES ... [DEPS ...])
# One test executable per folder. Test suites whose name ends in E2E carry the
# ctest label "e2e" (they need outside programs); suites ending in FixedPort
# bind fixed ports and share the ctest resource lock "fixed_ports".
function(project_test name)
  if(NOT BUILD_TESTING)
    return()
  endif()
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE project_options project_warnings ${ARG_DEPS}
    testing_support GTest::gmock GTest::gtest_main Threads::Threads)
  project_unity(${name})
  set(common DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60
      WORKING_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR})
  gtest_discover_tests(${name} ${common} TEST_FILTER "*-*E2E.*:*FixedPort.*"
    PROPERTIES TIMEOUT 300)
  gtest_discover_tests(${name} ${common} TEST_FILTER "*E2E.*"
    PROPERTIES LABELS e2e TIMEOUT 600)
  gtest_discover_tests(${name} ${common} TEST_FILTER "*FixedPort.*"
    PROPERTIES RESOURCE_LOCK fixed_ports TIMEOUT 300)
endfunction()

# project_fuzz_target(<name> SOURCES ... [DEPS ...])
# A libFuzzer entry point (LLVMFuzzerTestOneInput). Its seed corpus in
# fuzz/corpus/<name> always runs as a ctest test (fuzz_replay.<name>) through
# the replay runner; with FUZZ=ON (clang) a real fuzzer binary <name>_fuzzer is
# built too, and the target "fuzzers" builds them all.
#
# Every target's replay lives in one program, fuzz_replay, which takes the
# target's name as its first argument: each entry point is compiled under a
# name of its own (fuzz_replay_<name>) and project_fuzz_replays() links them
# all once. A program per target linked most of the project each time, and
# those sixty-odd copies were about 3 GB of a build's 8.
function(project_fuzz_target name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_library(${name}_replay_entry OBJECT ${ARG_SOURCES})
  target_compile_definitions(${name}_replay_entry PRIVATE LLVMFuzzerTestOneInput=fuzz_replay_${name})
  target_link_libraries(${name}_replay_entry PRIVATE project_options project_warnings ${ARG_DEPS})
  set_property(GLOBAL APPEND PROPERTY PROJECT_FUZZ_REPLAYS ${name})
  set_property(GLOBAL APPEND PROPERTY PROJECT_FUZZ_REPLAY_DEPS ${ARG_DEPS})
  add_test(NAME fuzz_replay.${name}
    COMMAND fuzz_replay ${name} ${PROJECT_SOURCE_DIR}/fuzz/corpus/${name})
  set_tests_properties(fuzz_replay.${name} PROPERTIES TIMEOUT 300)
  if(FUZZ)
    add_executable(${name}_fuzzer ${ARG_SOURCES})
    target_link_libraries(${name}_fuzzer PRIVATE project_options project_warnings ${ARG_DEPS})
    target_link_options(${name}_fuzzer PRIVATE -fsanitize=fuzzer)
    if(NOT TARGET fuzzers)
      add_custom_target(fuzzers)
    endif()
    add_dependencies(fuzzers ${name}_fuzzer)
  endif()
endfunction()

# project_fuzz_replays(<runner library>)
# Links the replay program of every project_fuzz_target() declared so far,
# with a table from each target's name to its entry point.
function(project_fuzz_replays runner)
  get_property(names GLOBAL PROPERTY PROJECT_FUZZ_REPLAYS)
  get_property(deps GLOBAL PROPERTY PROJECT_FUZZ_REPLAY_DEPS)
  list(REMOVE_DUPLICATES deps)
  set(declarations "")
  set(rows "")
  foreach(name ${names})
    string(APPEND declarations "extern \"C\" int fuzz_replay_${name}(const uint8_t* data, size_t size);\n")
    string(APPEND rows "    {\"${name}\", fuzz_replay_${name}},\n")
  endforeach()
  set(table ${CMAKE_CURRENT_BINARY_DIR}/fuzz_replay_targets.cpp)
  file(CONFIGURE OUTPUT ${table} CONTENT "// Made by project_fuzz_replays() (cmake/ProjectOptions.cmake).
#include <cstddef>
#include <cstdint>
#include <span>

#include \"fuzz/replay_targets.h\"

${declarations}
namespace fuzzing {
std::span<const ReplayTarget> replayTargets() {
  static const ReplayTarget kTargets[] = {
${rows}  };
  return kTargets;
}
}  // namespace fuzzing
" @ONLY)
  add_executable(fuzz_replay ${table})
  list(TRANSFORM names APPEND _replay_entry OUTPUT_VARIABLE entries)
  target_link_libraries(fuzz_replay PRIVATE project_options project_warnings ${entries} ${deps} ${runner})
endfunction()
