# Helpers shared by every library folder.
find_package(PkgConfig REQUIRED)
find_package(fmt REQUIRED)
find_package(nlohmann_json REQUIRED)
find_package(Threads REQUIRED)
if(OSTREL_TESTS)
  find_package(GTest REQUIRED)
endif()

# Flags for our own code only (not for third-party targets).
add_library(ostrel_flags INTERFACE)
target_compile_options(ostrel_flags INTERFACE
  -Wall -Wextra -Wno-unused-parameter
  -ffp-contract=off -fno-fast-math)
# Line tables only: enough for backtraces, sanitizer reports and profiles,
# and a third less compile time than full debug information.
option(OSTREL_FULL_DEBUG_INFO "Full debug information in RelWithDebInfo builds" OFF)
if(NOT OSTREL_FULL_DEBUG_INFO)
  target_compile_options(ostrel_flags INTERFACE $<$<CONFIG:RelWithDebInfo>:-g1>)
endif()
if(OSTREL_ASSERTIONS)
  target_compile_definitions(ostrel_flags INTERFACE _GLIBCXX_ASSERTIONS)
endif()
if(OSTREL_SANITIZE)
  target_compile_options(ostrel_flags INTERFACE -fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  target_link_options(ostrel_flags INTERFACE -fsanitize=address,undefined)
endif()
if(OSTREL_FUZZ)
  # Every object is instrumented; only the fuzz targets link the libFuzzer main.
  # Undefined behaviour stops a run like a crash does, so a finding is never
  # only a line in the log.
  target_compile_options(ostrel_flags INTERFACE -fsanitize=fuzzer-no-link,address,undefined -fno-omit-frame-pointer
    -fno-sanitize-recover=undefined)
  target_link_options(ostrel_flags INTERFACE -fsanitize=address,undefined)
endif()
# Only tests see where the shared test data lives, so library objects stay
# the same in every checkout (and ccache can share them).
add_library(ostrel_test_flags INTERFACE)
target_compile_definitions(ostrel_test_flags INTERFACE OSTREL_SHARED_DIR="${OSTREL_SHARED_DIR}")

# ostrel_library(<name> [DEPS <targets>...])
# Builds libs/<name>/src/**/*.cpp into the static library ostrel_<name>, with
# include/ as its public header root (headers under include/ostrel/<name>/).
function(ostrel_library name)
  cmake_parse_arguments(ARG "" "" "DEPS;PRIVATE_DEPS" ${ARGN})
  file(GLOB_RECURSE srcs CONFIGURE_DEPENDS "${CMAKE_CURRENT_SOURCE_DIR}/src/*.cpp" "${CMAKE_CURRENT_SOURCE_DIR}/src/*.c")
  set(target ostrel_${name})
  if(NOT srcs)
    # A library that has only headers so far.
    add_library(${target} INTERFACE)
    target_include_directories(${target} INTERFACE "${CMAKE_CURRENT_SOURCE_DIR}/include")
    target_link_libraries(${target} INTERFACE ${ARG_DEPS} ${ARG_PRIVATE_DEPS})
    return()
  endif()
  add_library(${target} STATIC ${srcs})
  target_include_directories(${target} PUBLIC "${CMAKE_CURRENT_SOURCE_DIR}/include" PRIVATE "${CMAKE_CURRENT_SOURCE_DIR}/src")
  target_link_libraries(${target} PUBLIC ${ARG_DEPS} PRIVATE ostrel_flags ${ARG_PRIVATE_DEPS})
endfunction()

# Test programs compile their sources in batches of a few files each: the
# GoogleTest, JSON and library headers are parsed once per batch instead of
# once per file, which cuts the CPU time of compiling them by about two
# thirds. Each test file keeps its helpers in a namespace named after the
# file, so batches never see two helpers of the same name.
# -DOSTREL_UNITY_TESTS=OFF compiles file by file (quicker to rebuild after
# editing one test).
option(OSTREL_UNITY_TESTS "Compile test sources in batches (unity builds)" ON)
set(OSTREL_UNITY_TESTS_BATCH 8 CACHE STRING "Test sources per unity batch")

# ostrel_unity_tests(<target> <sources>...)
# Turns batching on for a test program. A file that defines a switch before its
# includes (the allocation counters' main) or replaces the global allocation
# functions keeps a translation unit of its own.
function(ostrel_unity_tests target)
  if(NOT OSTREL_UNITY_TESTS)
    return()
  endif()
  set_target_properties(${target} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE ${OSTREL_UNITY_TESTS_BATCH})
  # A fixture in an anonymous namespace is fine in a test file; GCC warns about it
  # only because the batch's main file is no longer that test file.
  target_compile_options(${target} PRIVATE $<$<CXX_COMPILER_ID:GNU>:-Wno-subobject-linkage>)
  foreach(src IN LISTS ARGN)
    file(STRINGS "${src}" own_unit REGEX "^(#define OSTREL_REALTIME_COUNTERS_MAIN|void\\* operator new\\()")
    if(own_unit)
      set_source_files_properties("${src}" TARGET_DIRECTORY ${target} PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)
    endif()
  endforeach()
endfunction()

# ostrel_tests(<name> [DEPS <targets>...] [LOCKED <filter> <resource>])
# Builds libs/<name>/tests/*.cpp into one GoogleTest executable ostrel_<name>_tests
# and registers each test case with CTest (discovered when ctest runs).
# LOCKED: the cases the GoogleTest filter names share one resource (a server
# they start in turn): CTest runs them one at a time, so none spends its
# time limit waiting for another.
function(ostrel_tests name)
  if(NOT OSTREL_TESTS OR OSTREL_FUZZ)
    return()
  endif()
  cmake_parse_arguments(ARG "" "TIMEOUT" "DEPS;LOCKED" ${ARGN})
  file(GLOB srcs CONFIGURE_DEPENDS "${CMAKE_CURRENT_SOURCE_DIR}/tests/*.cpp")
  if(NOT srcs)
    return()
  endif()
  set(target ostrel_${name}_tests)
  add_executable(${target} ${srcs})
  target_include_directories(${target} PRIVATE "${CMAKE_CURRENT_SOURCE_DIR}/tests" "${CMAKE_CURRENT_SOURCE_DIR}/src")
  ostrel_unity_tests(${target} ${srcs})
  target_link_libraries(${target} PRIVATE ostrel_${name} ${ARG_DEPS} ostrel_flags ostrel_test_flags ostrel_test_support GTest::gtest GTest::gmock ostrel_test_main)
  # Files the tests read from their own folder (golden texts). __FILE__ is not
  # usable for this: ccache may make it relative to the build folder.
  target_compile_definitions(${target} PRIVATE OSTREL_TEST_DATA_DIR="${CMAKE_CURRENT_SOURCE_DIR}/tests/data")
  if(NOT ARG_TIMEOUT)
    set(ARG_TIMEOUT 300)
  endif()
  if(ARG_LOCKED)
    list(GET ARG_LOCKED 0 locked_filter)
    list(GET ARG_LOCKED 1 locked_resource)
    gtest_discover_tests(${target}
      DISCOVERY_MODE PRE_TEST
      TEST_FILTER "-${locked_filter}"
      WORKING_DIRECTORY "${CMAKE_CURRENT_BINARY_DIR}"
      PROPERTIES TIMEOUT ${ARG_TIMEOUT} LABELS ${name})
    gtest_discover_tests(${target}
      DISCOVERY_MODE PRE_TEST
      TEST_FILTER "${locked_filter}"
      WORKING_DIRECTORY "${CMAKE_CURRENT_BINARY_DIR}"
      PROPERTIES TIMEOUT ${ARG_TIMEOUT} LABELS ${name} RESOURCE_LOCK ${locked_resource})
  else()
    gtest_discover_tests(${target}
      DISCOVERY_MODE PRE_TEST
      WORKING_DIRECTORY "${CMAKE_CURRENT_BINARY_DIR}"
      PROPERTIES TIMEOUT ${ARG_TIMEOUT} LABELS ${name})
  endif()
endfunction()

# ostrel_fuzz_target(<target> SOURCES <files>... DEPS <targets>...)
# A libFuzzer target; only built with -DOSTREL_FUZZ=ON under clang.
function(ostrel_fuzz_target target)
  if(NOT OSTREL_FUZZ)
    return()
  endif()
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(${target} ${ARG_SOURCES})
  target_link_libraries(${target} PRIVATE ${ARG_DEPS} ostrel_flags)
  target_link_options(${target} PRIVATE -fsanitize=fuzzer)
  set_property(GLOBAL APPEND PROPERTY OSTREL_FUZZ_TARGETS ${target})
endfunction()
