# Build-time machinery shared by every package, test program and fuzz target:
# the linker, precompiled headers and the flags that only some kinds of
# targets need. Included from the top-level CMakeLists.txt after the global
# compile options are set and the third-party packages are found.
#
#   morvel_use_pch(TARGET lib|exe|test)  reuses the precompiled third-party
#       and standard headers of that kind (no-op with MORVEL_PCH=OFF): "lib"
#       for the libraries, "exe" for programs with the libraries' flags (fuzz
#       targets, benchmarks), "test" for programs with the flags of the
#       package test programs. The package, test and fuzz functions call it.
#   MORVEL_FUZZ_INSTRUMENT  compile options of code the fuzzer takes its
#       coverage feedback from (libraries and fuzz targets; empty without
#       MORVEL_FUZZ).
#   MORVEL_TEST_COMPILE_OPTIONS  extra compile options of test sources.

include(CheckLinkerFlag)

# --- linker ----------------------------------------------------------------------
# lld links the test programs and fuzz targets (each pulls in most of the
# static libraries) several times faster than the default linker.
set(MORVEL_LINKER "auto" CACHE STRING "Linker: auto (lld when the compiler can use it), default, or a -fuse-ld= name")
if(MORVEL_LINKER STREQUAL "auto")
  check_linker_flag(CXX -fuse-ld=lld MORVEL_HAVE_LLD)
  if(MORVEL_HAVE_LLD)
    add_link_options(-fuse-ld=lld)
  endif()
elseif(NOT MORVEL_LINKER STREQUAL "default")
  add_link_options(-fuse-ld=${MORVEL_LINKER})
endif()

# --- fuzzer coverage -----------------------------------------------------------------
# Coverage feedback is needed where the fuzzer explores: the libraries and the
# fuzz targets. The unit tests link the same instrumented libraries but their
# own sources stay uninstrumented.
set(MORVEL_FUZZ_INSTRUMENT)
if(MORVEL_FUZZ)
  set(MORVEL_FUZZ_INSTRUMENT -fsanitize=fuzzer-no-link)
endif()

# --- test sources --------------------------------------------------------------------
# MORVEL_TEST_FLAGS: e.g. -O1 where the test sources need not be optimised as
# hard as the libraries they test (the libraries keep the build type's level).
set(MORVEL_TEST_FLAGS "" CACHE STRING "Extra compile options of the test sources (a list)")
set(MORVEL_TEST_COMPILE_OPTIONS ${MORVEL_TEST_FLAGS})

# --- precompiled headers ---------------------------------------------------------------
# Precompiled third-party and standard headers, built once per kind in a
# holder target and reused: one for the libraries, one for programs with the
# libraries' flags (position-independent executables differ from
# position-independent code), one for the package test programs. Project
# headers stay out, so a change to them never rebuilds these.
# Measured: clang saves a third of a test file's compile time; g++ at -O3
# gains nothing on the libraries and pays for loading the large header image,
# so the default follows the compiler.
if(CMAKE_CXX_COMPILER_ID MATCHES "Clang")
  set(_morvel_pch_default ON)
else()
  set(_morvel_pch_default OFF)
endif()
option(MORVEL_PCH "Precompile the third-party and standard headers" ${_morvel_pch_default})

set(MORVEL_PCH_LIB_HEADERS
  <algorithm> <array> <bit> <cmath> <complex> <concepts> <cstddef> <cstdint>
  <cstring> <functional> <limits> <map> <memory> <optional> <span> <string>
  <string_view> <type_traits> <utility> <variant> <vector>
  <gmpxx.h> <mpfr.h> <fmt/format.h> <nlohmann/json.hpp>)
set(MORVEL_PCH_TEST_HEADERS ${MORVEL_PCH_LIB_HEADERS}
  <random> <set> <thread> <gtest/gtest.h> <gmock/gmock.h>)

if(MORVEL_PCH)
  # ccache caches compilations that use a precompiled header only with these
  # relaxations (the header's contents are hashed, its timestamps are not).
  if(CCACHE_PROGRAM)
    set(_morvel_launcher env CCACHE_SLOPPINESS=pch_defines,time_macros,include_file_mtime,include_file_ctime ${CCACHE_PROGRAM})
    set(CMAKE_C_COMPILER_LAUNCHER ${_morvel_launcher})
    set(CMAKE_CXX_COMPILER_LAUNCHER ${_morvel_launcher})
  endif()
  set(_morvel_pch_stub ${CMAKE_BINARY_DIR}/generated/morvel_pch_stub.cpp)
  file(CONFIGURE OUTPUT ${_morvel_pch_stub} CONTENT "// Holder of a precompiled header.\nint main() { return 0; }\n")
  set(_morvel_pch_libs fmt::fmt nlohmann_json::nlohmann_json PkgConfig::MPFR PkgConfig::GMPXX PkgConfig::GMP)
  # clang stamps a precompiled header with the time it was made, which ccache
  # hashes: without the stamp, files that use the header are cached too.
  set(_morvel_pch_flags)
  if(CMAKE_CXX_COMPILER_ID MATCHES "Clang")
    set(_morvel_pch_flags "SHELL:-Xclang -fno-pch-timestamp")
  endif()

  add_library(morvel_pch_lib OBJECT ${_morvel_pch_stub})
  add_executable(morvel_pch_exe ${_morvel_pch_stub})
  foreach(holder morvel_pch_lib morvel_pch_exe)
    target_link_libraries(${holder} PRIVATE ${_morvel_pch_libs})
    target_compile_options(${holder} PRIVATE ${MORVEL_FUZZ_INSTRUMENT} ${_morvel_pch_flags})
    target_precompile_headers(${holder} PRIVATE ${MORVEL_PCH_LIB_HEADERS})
  endforeach()
endif()

function(morvel_use_pch target kind)
  if(NOT MORVEL_PCH)
    return()
  endif()
  if(NOT TARGET morvel_pch_${kind})
    message(FATAL_ERROR "morvel_use_pch: no precompiled header of kind '${kind}'")
  endif()
  target_precompile_headers(${target} REUSE_FROM morvel_pch_${kind})
endfunction()

# The test holder needs GoogleTest, found once the tests are enabled.
function(morvel_add_test_pch)
  if(NOT MORVEL_PCH)
    return()
  endif()
  add_executable(morvel_pch_test ${_morvel_pch_stub})
  target_link_libraries(morvel_pch_test PRIVATE GTest::gtest GTest::gmock ${_morvel_pch_libs})
  target_compile_definitions(morvel_pch_test PRIVATE ${ARGN})
  target_compile_options(morvel_pch_test PRIVATE ${MORVEL_TEST_COMPILE_OPTIONS} ${_morvel_pch_flags})
  target_precompile_headers(morvel_pch_test PRIVATE ${MORVEL_PCH_TEST_HEADERS})
endfunction()

# --- files compiled in groups ----------------------------------------------------------
# A test file spends most of its compile time on the headers it shares with
# the other files of its program; compiled together in groups of up to
# MORVEL_TEST_UNITY files (CMake's unity build), they read those headers once
# per group. MORVEL_LIB_UNITY does the same for the library packages, in
# builds that check rather than deliver (the sanitizer and 32-bit builds of
# scripts/test): the main flavour's release library, which the benchmarks
# measure, keeps one unit per file.
set(MORVEL_TEST_UNITY 8 CACHE STRING "Test files compiled as one unit (0 or 1: each on its own)")
set(MORVEL_LIB_UNITY 0 CACHE STRING "Library files compiled as one unit (0 or 1: each on its own)")

#   morvel_unity(TARGET test|lib)  groups the target's files by the size of its kind.
function(morvel_unity target kind)
  if(kind STREQUAL "test")
    set(size ${MORVEL_TEST_UNITY})
  else()
    set(size ${MORVEL_LIB_UNITY})
  endif()
  if(size GREATER 1)
    set_target_properties(${target} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE ${size})
  endif()
endfunction()
