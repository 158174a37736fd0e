# Libraries, flags and the one helper that turns a folder of src/ into a library
# with its unit-test binary (tests/unit/<name>/*.cpp).
find_package(PkgConfig REQUIRED)
find_package(Threads REQUIRED)
find_package(nlohmann_json REQUIRED)
find_package(spdlog REQUIRED)
find_package(fmt REQUIRED)
find_package(SQLiteCpp REQUIRED)
find_package(CURL REQUIRED)
pkg_check_modules(SODIUM REQUIRED IMPORTED_TARGET libsodium)
pkg_check_modules(ICU REQUIRED IMPORTED_TARGET icu-uc icu-i18n)
pkg_check_modules(BROTLI REQUIRED IMPORTED_TARGET libbrotlidec libbrotlienc)

if(VIREOLAN_TESTS)
  enable_testing()
  include(GoogleTest)
  find_package(GTest REQUIRED)
endif()

add_library(vireolan_flags INTERFACE)
target_compile_definitions(vireolan_flags INTERFACE
  ASIO_HAS_CO_AWAIT ASIO_HAS_STD_COROUTINE ASIO_NO_DEPRECATED)
target_compile_options(vireolan_flags INTERFACE -Wall -Wextra -Werror)
# Debug info compressed: the two builds' test programs otherwise take some
# 4 GB, more than a small build disk has.
target_compile_options(vireolan_flags INTERFACE -gz=zlib)
target_link_options(vireolan_flags INTERFACE -Wl,--compress-debug-sections=zlib)
if(VIREOLAN_SANITIZE)
  target_compile_options(vireolan_flags INTERFACE -fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  # Reports need file and line only; full debug info would double the build.
  target_compile_options(vireolan_flags INTERFACE -gline-tables-only)
  target_link_options(vireolan_flags INTERFACE -fsanitize=address,undefined)
endif()
target_link_libraries(vireolan_flags INTERFACE Threads::Threads)
# Everything compiles with -pthread (GTK's flags bring it anyway), so the shell
# and the real-shell tests can use the one precompiled header too.
target_compile_options(vireolan_flags INTERFACE -pthread)
# lld links the many test programs in a fraction of the time of ld.bfd.
find_program(VIREOLAN_LLD NAMES ld.lld-19 ld.lld)
if(VIREOLAN_LLD)
  target_link_options(vireolan_flags INTERFACE -fuse-ld=lld)
endif()

# One precompiled header of the heavy third-party headers, reused by every
# module and test target (they share vireolan_flags, so the options match).
set(VIREOLAN_PCH_HEADERS
  <asio.hpp> <asio/experimental/awaitable_operators.hpp> <asio/experimental/concurrent_channel.hpp>
  <nlohmann/json.hpp> <spdlog/spdlog.h> <SQLiteCpp/SQLiteCpp.h>
  <string> <vector> <map> <unordered_map> <optional> <variant> <functional> <memory> <mutex> <chrono>)
# vireolan_pch_library(<target>): a library that only carries the header.
function(vireolan_pch_library target)
  file(WRITE ${CMAKE_BINARY_DIR}/${target}_stub.cpp "// precompiled header carrier\n")
  add_library(${target} STATIC ${CMAKE_BINARY_DIR}/${target}_stub.cpp)
  target_link_libraries(${target} PUBLIC vireolan_flags nlohmann_json::nlohmann_json spdlog::spdlog fmt::fmt SQLiteCpp)
  target_precompile_headers(${target} PRIVATE ${VIREOLAN_PCH_HEADERS})
endfunction()
vireolan_pch_library(vireolan_pch)
function(vireolan_use_pch target)
  target_precompile_headers(${target} REUSE_FROM vireolan_pch)
endfunction()

# A test program (or a library only test programs link): line tables only,
# and where the build optimises, no optimisation and a precompiled header of
# its own (one made for optimised code is refused without). Reports need file
# and line; a test's own code mostly waits; and these sources are compiled on
# every fresh run: unoptimised they take a quarter less.
if(NOT VIREOLAN_SANITIZE)
  vireolan_pch_library(vireolan_pch_test)
  target_compile_options(vireolan_pch_test PRIVATE -O0 -gline-tables-only)
endif()
function(vireolan_test_program target)
  if(VIREOLAN_SANITIZE)
    vireolan_use_pch(${target})
  else()
    target_precompile_headers(${target} REUSE_FROM vireolan_pch_test)
    target_compile_options(${target} PRIVATE -O0 -gline-tables-only)
  endif()
endfunction()

# Every unit-test program: what the sanitizer build of `make test` builds.
add_custom_target(unit-tests)

# vireolan_module(<name> DIR <folder under src> [SOURCES files...] [DEPS targets...])
function(vireolan_module name)
  cmake_parse_arguments(M "" "DIR" "SOURCES;DEPS;TEST_DEPS" ${ARGN})
  if(M_SOURCES)
    set(srcs ${M_SOURCES})
  else()
    file(GLOB srcs CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/src/${M_DIR}/*.cpp)
  endif()
  if(srcs)
    add_library(vireolan_${name} STATIC ${srcs})
    target_include_directories(vireolan_${name} PUBLIC ${CMAKE_SOURCE_DIR}/src)
    target_link_libraries(vireolan_${name} PUBLIC vireolan_flags ${M_DEPS})
    vireolan_use_pch(vireolan_${name})
    # One translation unit per library (see the unit-test programs below); a
    # source with definitions of its own is compiled apart.
    set_target_properties(vireolan_${name} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE 0)
  else()
    add_library(vireolan_${name} INTERFACE)
    target_include_directories(vireolan_${name} INTERFACE ${CMAKE_SOURCE_DIR}/src)
    target_link_libraries(vireolan_${name} INTERFACE vireolan_flags ${M_DEPS})
  endif()
  if(VIREOLAN_TESTS AND VIREOLAN_UNIT_TESTS)
    file(GLOB tests CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/tests/unit/${name}/*.cpp)
    if(tests)
      add_executable(unit_${name} ${tests})
      add_dependencies(unit-tests unit_${name})
      target_include_directories(unit_${name} PRIVATE ${CMAKE_SOURCE_DIR}/tests)
      target_link_libraries(unit_${name} PRIVATE vireolan_${name} vireolan_test_support ${M_TEST_DEPS}
        GTest::gtest_main GTest::gmock)
      vireolan_use_pch(unit_${name})
      # One translation unit per program: its sources share most of what they
      # instantiate (the test framework, json, coroutines), and compiled once
      # per program that takes some 60 % less of the two builds' time.
      set_target_properties(unit_${name} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE 0)
      # A few processes per program, each running its share of the tests: a
      # process per test spends more starting under the sanitizers than most
      # tests take. `unit_<name> --gtest_filter=...` runs one test.
      foreach(shard RANGE 0 ${VIREOLAN_UNIT_SHARDS_LAST})
        add_test(NAME ${name}.shard${shard} COMMAND unit_${name})
        set_tests_properties(${name}.shard${shard} PROPERTIES TIMEOUT 900
          ENVIRONMENT "TZ=America/New_York;GTEST_TOTAL_SHARDS=${VIREOLAN_UNIT_SHARDS};GTEST_SHARD_INDEX=${shard}")
      endforeach()
    endif()
  endif()
endfunction()

# Benchmarks: tests/bench/<name>.cpp, one program each, run by `make bench`.
function(vireolan_bench name)
  cmake_parse_arguments(B "" "" "DEPS" ${ARGN})
  add_executable(bench_${name} EXCLUDE_FROM_ALL ${CMAKE_SOURCE_DIR}/tests/bench/${name}.cpp)
  target_include_directories(bench_${name} PRIVATE ${CMAKE_SOURCE_DIR}/tests)
  target_link_libraries(bench_${name} PRIVATE ${B_DEPS})
  add_dependencies(benches bench_${name})
endfunction()
