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

# ostrel_tests(<name> [DEPS <targets>...])
# Builds libs/<name>/tests/*.cpp into one GoogleTest executable ostrel_<name>_tests
# and registers each test case with CTest (discovered when ctest runs).
function(ostrel_tests name)
  if(NOT OSTREL_TESTS OR OSTREL_FUZZ)
    return()
  endif()
  cmake_parse_arguments(ARG "" "TIMEOUT" "DEPS" ${ARGN})
  file(GLOB srcs CONFIGURE_DEPENDS "${CMAKE_CURRENT_SOURCE_DIR}/tests/*.cpp")
  if(NOT srcs)
    return()
  endif()
  set(target ostrel_${name}_tests)
  add_executable(${target} ${srcs})
  target_include_directories(${target} PRIVATE "${CMAKE_CURRENT_SOURCE_DIR}/tests" "${CMAKE_CURRENT_SOURCE_DIR}/src")
  target_link_libraries(${target} PRIVATE ostrel_${name} ${ARG_DEPS} ostrel_flags ostrel_test_flags ostrel_test_support GTest::gtest GTest::gmock ostrel_test_main)
  # Files the tests read from their own folder (golden texts). __FILE__ is not
  # usable for this: ccache may make it relative to the build folder.
  target_compile_definitions(${target} PRIVATE OSTREL_TEST_DATA_DIR="${CMAKE_CURRENT_SOURCE_DIR}/tests/data")
  if(NOT ARG_TIMEOUT)
    set(ARG_TIMEOUT 300)
  endif()
  gtest_discover_tests(${target}
    DISCOVERY_MODE PRE_TEST
    WORKING_DIRECTORY "${CMAKE_CURRENT_BINARY_DIR}"
    PROPERTIES TIMEOUT ${ARG_TIMEOUT} LABELS ${name})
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
