# Third-party libraries. Each is found through its own CMake package where it ships one;
# Homebrew users point CMAKE_PREFIX_PATH at $(brew --prefix) (the presets read
# HOMEBREW_PREFIX for that). Each target links the ones it includes; mcpb_fmt stands for
# fmt in whichever form this build uses.

# mcpb_copy_host_headers(): for a cross build, the header-only libraries of this machine
# (Asio, fmt, tl-expected; MCPB_HOST_INCLUDE_DIR, Debian's /usr/include) copied into
# third_party/include in the build folder, with the targets that use them from there. Their
# folder itself holds this machine's C library and kernel headers, which must never be on
# the target's include path. fmt is then header-only, and MCPB_ASIO_INCLUDE_DIR the copy.
macro(mcpb_copy_host_headers)
  set(MCPB_HOST_INCLUDE_DIR /usr/include CACHE PATH
      "Where a cross build takes Asio, fmt and tl-expected's headers from (copied into the build folder)")
  set(mcpb_third_party "${PROJECT_BINARY_DIR}/third_party/include")
  foreach(item asio.hpp asio fmt tl/expected.hpp)
    if(NOT EXISTS "${MCPB_HOST_INCLUDE_DIR}/${item}")
      message(FATAL_ERROR "${MCPB_HOST_INCLUDE_DIR}/${item} not found: the cross build copies Asio, fmt and "
                          "tl-expected's headers from MCPB_HOST_INCLUDE_DIR (Debian: libasio-dev, libfmt-dev, libexpected-dev)")
    endif()
    get_filename_component(folder "${mcpb_third_party}/${item}" DIRECTORY)
    file(COPY "${MCPB_HOST_INCLUDE_DIR}/${item}" DESTINATION "${folder}")
  endforeach()
  set(MCPB_ASIO_INCLUDE_DIR "${mcpb_third_party}" CACHE PATH "Folder that holds the standalone Asio's asio.hpp" FORCE)
  set(MCPB_FMT_HEADER_ONLY ON)
  add_library(fmt::fmt-header-only INTERFACE IMPORTED)
  target_include_directories(fmt::fmt-header-only SYSTEM INTERFACE "${mcpb_third_party}")
  target_compile_definitions(fmt::fmt-header-only INTERFACE FMT_HEADER_ONLY=1)
  add_library(tl::expected INTERFACE IMPORTED)
  target_include_directories(tl::expected SYSTEM INTERFACE "${mcpb_third_party}")
endmacro()

option(MCPB_STATIC_RUNTIME
       "Link libstdc++ and libgcc into the programs, with fmt header-only (g++ on Linux; ignored elsewhere)" OFF)
# The start-up then maps and relocates libc alone: loading and relocating libstdc++, libfmt,
# libgcc_s and libm cost about 1 ms of a 2.7 ms start. libfmt.so would bring libstdc++.so
# back (and there is no static libfmt to link), so fmt is compiled in from its headers.
set(mcpb_static_runtime OFF)
if(MCPB_STATIC_RUNTIME)
  if(CMAKE_SYSTEM_NAME STREQUAL "Linux" AND CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND NOT MCPB_SANITIZE
     AND NOT MCPB_TSAN AND NOT MCPB_FUZZ)
    set(mcpb_static_runtime ON)
    set(MCPB_FMT_HEADER_ONLY ON)
  elseif(NOT APPLE)  # on macOS the C++ runtime is the system's own, and fmt is compiled in anyway
    message(STATUS "MCPB_STATIC_RUNTIME ignored: it needs g++ on Linux and no sanitizer")
  endif()
endif()
option(MCPB_FMT_HEADER_ONLY
       "Use fmt as a header-only library (needed when the installed libfmt was built for another C++ standard library)"
       OFF)
option(MCPB_GTEST_FROM_SOURCE
       "Build GoogleTest from source (MCPB_GTEST_SOURCE_DIR) instead of using the installed libraries" OFF)
set(MCPB_GTEST_SOURCE_DIR /usr/src/googletest CACHE PATH "GoogleTest sources, for MCPB_GTEST_FROM_SOURCE")

if(APPLE)
  # Homebrew's libfmt is linked by its absolute path, which a `brew upgrade` to a new major
  # version, another Mac or an Intel Mac (/usr/local) breaks: the programs carry fmt instead.
  set(MCPB_FMT_HEADER_ONLY ON)
endif()

find_package(Threads REQUIRED)
if(CMAKE_CROSSCOMPILING)
  mcpb_copy_host_headers()
else()
  find_package(fmt REQUIRED)
  find_package(tl-expected REQUIRED)
endif()

# Standalone Asio ships no CMake package: asio::asio is defined here.
find_path(MCPB_ASIO_INCLUDE_DIR asio.hpp DOC "Folder that holds the standalone Asio's asio.hpp")
if(NOT MCPB_ASIO_INCLUDE_DIR)
  message(FATAL_ERROR
    "Standalone Asio not found (asio.hpp). Install it (Debian: libasio-dev, Homebrew: asio), "
    "then add its prefix to CMAKE_PREFIX_PATH or set MCPB_ASIO_INCLUDE_DIR to the folder that holds asio.hpp.")
endif()
file(STRINGS "${MCPB_ASIO_INCLUDE_DIR}/asio/version.hpp" asio_version_line REGEX "^#define ASIO_VERSION ")
string(REGEX REPLACE "^#define ASIO_VERSION ([0-9]+).*" "\\1" asio_version_number "${asio_version_line}")
math(EXPR asio_major "${asio_version_number} / 100000")
math(EXPR asio_minor "${asio_version_number} / 100 % 1000")
math(EXPR asio_patch "${asio_version_number} % 100")
set(mcpb_asio_version "${asio_major}.${asio_minor}.${asio_patch}")
message(STATUS "Found Asio ${mcpb_asio_version}: ${MCPB_ASIO_INCLUDE_DIR}")

add_library(asio::asio INTERFACE IMPORTED)
target_include_directories(asio::asio SYSTEM INTERFACE "${MCPB_ASIO_INCLUDE_DIR}")
target_compile_definitions(asio::asio INTERFACE ASIO_STANDALONE ASIO_NO_DEPRECATED)
if(CMAKE_CXX_COMPILER_ID MATCHES "Clang")
  # Asio 1.22 looks for coroutines under clang only through <experimental/coroutine>,
  # which current clang and libc++ no longer have; the standard <coroutine> is there.
  target_compile_definitions(asio::asio INTERFACE ASIO_HAS_CO_AWAIT=1)
endif()
target_link_libraries(asio::asio INTERFACE Threads::Threads)

add_library(mcpb_fmt INTERFACE)
if(MCPB_FMT_HEADER_ONLY)
  target_link_libraries(mcpb_fmt INTERFACE fmt::fmt-header-only)
else()
  target_link_libraries(mcpb_fmt INTERFACE fmt::fmt)
endif()

# What the installed programs link on top of the libraries: the C++ runtime, when it is
# linked in.
add_library(mcpb_program_runtime INTERFACE)
if(mcpb_static_runtime)
  target_link_options(mcpb_program_runtime INTERFACE -static-libstdc++ -static-libgcc)
endif()

# Test and benchmark libraries, found only for the builds that use them.
macro(mcpb_find_test_dependencies)
  if(MCPB_GTEST_FROM_SOURCE)
    # A prebuilt libgtest belongs to the standard library it was compiled with (libstdc++
    # on Debian), so a libc++ build compiles its own. Its install rules stay out of ours.
    if(NOT EXISTS "${MCPB_GTEST_SOURCE_DIR}/CMakeLists.txt")
      message(FATAL_ERROR "MCPB_GTEST_FROM_SOURCE: no GoogleTest sources in ${MCPB_GTEST_SOURCE_DIR} "
                          "(Debian: apt-get install googletest)")
    endif()
    set(INSTALL_GTEST OFF CACHE BOOL "Install GoogleTest with mcp-bridge")
    add_subdirectory("${MCPB_GTEST_SOURCE_DIR}" "${PROJECT_BINARY_DIR}/_deps/googletest" EXCLUDE_FROM_ALL SYSTEM)
  else()
    find_package(GTest REQUIRED)
  endif()
  include(GoogleTest)
  if(CMAKE_CROSSCOMPILING AND NOT CMAKE_CROSSCOMPILING_EMULATOR)
    # A test program built for another system cannot run here, not even to list its tests:
    # it is built, and read by the cross build's own tests (cmake/CheckMachO.cmake).
    function(gtest_discover_tests)
    endfunction()
  endif()
endmacro()

macro(mcpb_find_bench_dependencies)
  find_package(benchmark REQUIRED)
endmacro()
