# Script mode (ctest's package.tgz or package.deb): packs the built project in WORK_DIR with
# each of GENERATORS (comma-separated; TGZ or DEB, whichever the build packs) and checks
# what they hold:
#   the tarball, mcp-bridge-<VERSION>-<SYSTEM_NAME>.tar.gz: exactly the two programs, their
#     man pages and the documents; a README that names this version's packages; programs
#     that need the system's C library alone (READELF), or for macOS, cross-built or not
#     (OBJDUMP, ARCH, MINIMUM_MACOS) Mach-O programs for ARCH and that macOS that need
#     libSystem alone, and, made on a Mac (RUNS on), none bound lazily (chained fixups,
#     BINDATLOAD or no lazy bind); a packed bridge that runs (unless RUNS is OFF: a cross
#     build's);
#   the .deb: the same under usr/, with Debian's copyright file and changelog for this
#     version in place of LICENSE; each library its programs need comes from a package its
#     Depends names; and, where LINTIAN names lintian, no lintian tag but informational
#     ones, of which none about hardening when HARDENED is true (the build has
#     _FORTIFY_SOURCE and full RELRO: not the sanitizer and debug builds).
#   cmake -D CPACK_COMMAND=… -D CPACK_CONFIG=… -D WORK_DIR=… -D VERSION=… -D DEBIAN_REVISION=…
#         -D GENERATORS=TGZ -D SYSTEM_NAME=Linux-x86_64 [-D GZIP=…] [-D LINTIAN=…] [-D HARDENED=ON]
#         [-D READELF=…] [-D OBJDUMP=… -D ARCH=arm64 -D MINIMUM_MACOS=13.0] [-D RUNS=OFF]
#         -P CheckPackage.cmake
cmake_minimum_required(VERSION 3.25)

foreach(variable CPACK_COMMAND CPACK_CONFIG WORK_DIR VERSION DEBIAN_REVISION GENERATORS SYSTEM_NAME)
  if(NOT DEFINED ${variable})
    message(FATAL_ERROR "CheckPackage.cmake needs -D ${variable}=…")
  endif()
endforeach()
if(NOT DEFINED RUNS)
  set(RUNS ON)
endif()
include("${CMAKE_CURRENT_LIST_DIR}/BinaryChecks.cmake")
string(REPLACE "," ";" GENERATORS "${GENERATORS}")

set(man_pages mcp-bridge.1 mcp-bridge-check.1)
set(documents README.md docs/app-protocol.md docs/security.md)

file(REMOVE_RECURSE "${WORK_DIR}")
file(MAKE_DIRECTORY "${WORK_DIR}")

# The one file in `folder` that matches `pattern`.
function(only_file out folder pattern)
  file(GLOB found "${folder}/${pattern}")
  list(LENGTH found count)
  if(NOT count EQUAL 1)
    message(FATAL_ERROR "expected one ${pattern} in ${folder}, found: ${found}")
  endif()
  set(${out} "${found}" PARENT_SCOPE)
endfunction()

# Packs with `generator` into WORK_DIR/<generator>.
function(pack generator)
  execute_process(
    COMMAND "${CPACK_COMMAND}" --config "${CPACK_CONFIG}" -G "${generator}" -B "${WORK_DIR}/${generator}"
    RESULT_VARIABLE status OUTPUT_VARIABLE output ERROR_VARIABLE output)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "cpack -G ${generator} failed (${status}):\n${output}")
  endif()
endfunction()

function(expect_files root expected)
  file(GLOB_RECURSE files LIST_DIRECTORIES false RELATIVE "${root}" "${root}/*")
  list(SORT files)
  list(SORT expected)
  if(NOT files STREQUAL expected)
    string(REPLACE ";" "\n  " files "${files}")
    string(REPLACE ";" "\n  " expected "${expected}")
    message(FATAL_ERROR "${root} holds\n  ${files}\ninstead of\n  ${expected}")
  endif()
endfunction()

# A man page names its program and version.
function(check_man_page file page)
  if(GZIP)
    execute_process(COMMAND "${GZIP}" -dc "${file}" RESULT_VARIABLE status OUTPUT_VARIABLE text)
    if(NOT status EQUAL 0)
      message(FATAL_ERROR "${file} is not gzip data")
    endif()
  else()
    file(READ "${file}" text)
  endif()
  string(TOUPPER "${page}" title)
  string(REGEX REPLACE "\\.1$" "" title "${title}")
  if(NOT text MATCHES "\n\\.TH ${title} 1 [^\n]*mcp-bridge ${VERSION}")
    message(FATAL_ERROR "${file} is not the man page of ${page} for version ${VERSION}")
  endif()
endfunction()

# Man pages are installed gzipped where there is gzip.
set(man_suffix "")
if(GZIP)
  set(man_suffix ".gz")
endif()
list(TRANSFORM man_pages APPEND "${man_suffix}" OUTPUT_VARIABLE man_files)

function(check_tarball)
  pack(TGZ)
  set(folder "${WORK_DIR}/TGZ")
  only_file(archive "${folder}" "*.tar.gz")
  set(unpacked "${folder}/unpacked")
  file(ARCHIVE_EXTRACT INPUT "${archive}" DESTINATION "${unpacked}")

  # Named for the version, the system and the processor, with one top folder named like
  # it, e.g. mcp-bridge-0.2.0-Linux-x86_64/.
  get_filename_component(archive_name "${archive}" NAME)
  set(top "mcp-bridge-${VERSION}-${SYSTEM_NAME}")
  if(NOT archive_name STREQUAL "${top}.tar.gz")
    message(FATAL_ERROR "the tarball is ${archive_name}, not ${top}.tar.gz")
  endif()
  set(expected "${top}/bin/mcp-bridge" "${top}/bin/mcp-bridge-check")
  foreach(name IN LISTS man_files)
    list(APPEND expected "${top}/share/man/man1/${name}")
  endforeach()
  foreach(document IN LISTS documents ITEMS LICENSE)
    list(APPEND expected "${top}/share/doc/mcp-bridge/${document}")
  endforeach()
  expect_files("${unpacked}" "${expected}")
  foreach(page IN LISTS man_pages)
    check_man_page("${unpacked}/${top}/share/man/man1/${page}${man_suffix}" "${page}")
  endforeach()

  file(READ "${unpacked}/${top}/share/doc/mcp-bridge/README.md" readme)
  foreach(package "mcp-bridge-${VERSION}-" "mcp-bridge_${VERSION}-${DEBIAN_REVISION}_")
    string(FIND "${readme}" "${package}" at)
    if(at EQUAL -1)
      message(FATAL_ERROR "README.md does not name the package of version ${VERSION} (${package}…)")
    endif()
  endforeach()

  foreach(program mcp-bridge mcp-bridge-check)
    set(file "${unpacked}/${top}/bin/${program}")
    if(OBJDUMP)
      mcpb_check_macho("${file}" "${ARCH}" "${MINIMUM_MACOS}" "${OBJDUMP}")
      # Built on a Mac, by Apple's linker: nothing may be bound at its first call (see
      # Hardening.cmake). A cross build's linker cannot promise it: cross.macho records it.
      mcpb_macho_binding(kind lazy "${file}" "${OBJDUMP}")
      message(STATUS "${program}: ${kind}, ${lazy} lazy binds")
      if(RUNS AND kind STREQUAL "lazy" AND lazy GREATER 0)
        message(FATAL_ERROR "${program} has ${lazy} lazy binds and no BINDATLOAD: link it with -bind_at_load")
      endif()
    elseif(READELF)
      mcpb_check_self_contained_elf("${file}" "${READELF}")
    else()
      message(STATUS "no readelf: the libraries ${program} needs are not checked")
    endif()
  endforeach()
  if(NOT RUNS)
    return()
  endif()

  # Without its configuration the bridge must start, say what is missing, and exit with 1.
  execute_process(
    COMMAND "${CMAKE_COMMAND}" -E env --unset=VELMARIN_SOCKET_PATH --unset=VELMARIN_TOKEN_PATH
            "${unpacked}/${top}/bin/mcp-bridge"
    INPUT_FILE /dev/null RESULT_VARIABLE status OUTPUT_VARIABLE output ERROR_VARIABLE output)
  if(NOT status EQUAL 1 OR NOT output MATCHES "VELMARIN_SOCKET_PATH environment variable is required")
    message(FATAL_ERROR "the packed mcp-bridge did not start as expected (status ${status}):\n${output}")
  endif()
endfunction()

function(check_copyright file)
  file(READ "${file}" copyright)
  if(NOT copyright MATCHES "^Format: https://www\\.debian\\.org/doc/packaging-manuals/copyright-format/1\\.0/\n"
     OR NOT copyright MATCHES "\nFiles: \\*\n" OR NOT copyright MATCHES "\nLicense: MIT\n Permission is hereby granted")
    message(FATAL_ERROR "${file} is not a machine-readable copyright file with the MIT license:\n${copyright}")
  endif()
endfunction()

function(check_debian_changelog file)
  if(NOT GZIP)
    message(FATAL_ERROR "the .deb needs gzip for its changelog and man pages")
  endif()
  execute_process(COMMAND "${GZIP}" -dc "${file}" OUTPUT_VARIABLE text)
  if(NOT text MATCHES "^mcp-bridge \\(${VERSION}-${DEBIAN_REVISION}\\) ")
    message(FATAL_ERROR "${file} does not open with an entry for ${VERSION}-${DEBIAN_REVISION}: "
                        "add one to packaging/debian/changelog")
  endif()
endfunction()

# Each library that a program of the .deb needs is Debian's, from a package that the .deb's
# Depends names (dpkg-shlibdeps computes them where dpkg-dev is installed), so that
# installing the .deb brings what its programs need.
function(check_deb_libraries unpacked control)
  find_program(LDD ldd)
  find_program(DPKG_QUERY dpkg-query)
  if(NOT LDD OR NOT DPKG_QUERY OR NOT READELF)
    message(STATUS "no ldd, dpkg-query or readelf: the .deb's libraries are not checked")
    return()
  endif()
  file(STRINGS "${control}" depends_line REGEX "^Depends: ")
  # "libc6 (>= 2.34), libfmt9 (>= 9.1.0+ds1)": the package names.
  string(REGEX REPLACE "^Depends: " "" depends "${depends_line}")
  string(REGEX REPLACE " *\\([^)]*\\)" "" depends "${depends}")
  string(REGEX REPLACE " *[,|] *" ";" depends "${depends}")
  foreach(program mcp-bridge mcp-bridge-check)
    set(file "${unpacked}/usr/bin/${program}")
    mcpb_elf_needed(needed "${file}" "${READELF}")
    execute_process(COMMAND "${LDD}" "${file}" OUTPUT_VARIABLE resolved RESULT_VARIABLE status)
    if(NOT status EQUAL 0)
      message(FATAL_ERROR "ldd ${file} failed:\n${resolved}")
    endif()
    foreach(soname IN LISTS needed)
      # "\tlibfmt.so.9 => /lib/x86_64-linux-gnu/libfmt.so.9 (0x…)", or for the dynamic loader
      # "\t/lib64/ld-linux-x86-64.so.2 (0x…)".
      string(REGEX REPLACE "([.+])" "\\\\\\1" pattern "${soname}")
      # (if() evaluates both sides of an OR, and a failed match clears CMAKE_MATCH_1.)
      if(resolved MATCHES "\t${pattern} => ([^ \n]+) ")
        set(path "${CMAKE_MATCH_1}")
      elseif(resolved MATCHES "\t([^ \n]*/${pattern}) ")
        set(path "${CMAKE_MATCH_1}")
      else()
        message(FATAL_ERROR "${program} needs ${soname}, which this system does not have:\n${resolved}")
      endif()
      file(REAL_PATH "${path}" real_path)
      execute_process(COMMAND "${DPKG_QUERY}" --search "${path}" OUTPUT_VARIABLE owner RESULT_VARIABLE status)
      if(NOT status EQUAL 0)
        execute_process(COMMAND "${DPKG_QUERY}" --search "${real_path}" OUTPUT_VARIABLE owner RESULT_VARIABLE status)
      endif()
      if(NOT status EQUAL 0)
        message(FATAL_ERROR "${program} needs ${path}, which no Debian package holds")
      endif()
      string(REGEX REPLACE "[:,].*" "" package "${owner}")
      string(STRIP "${package}" package)
      if(NOT package IN_LIST depends)
        message(FATAL_ERROR "${program} needs ${soname} from ${package}, which the .deb's Depends does not name "
                            "(${depends_line}); dpkg-shlibdeps (dpkg-dev) computes it")
      endif()
    endforeach()
  endforeach()
endfunction()

function(check_deb)
  pack(DEB)
  set(folder "${WORK_DIR}/DEB")
  only_file(deb "${folder}" "mcp-bridge_${VERSION}-${DEBIAN_REVISION}_*.deb")
  # A .deb is an ar archive; its data member is a tar archive.
  set(members "${folder}/members")
  file(ARCHIVE_EXTRACT INPUT "${deb}" DESTINATION "${members}")
  only_file(data "${members}" "data.tar*")
  set(unpacked "${folder}/unpacked")
  file(ARCHIVE_EXTRACT INPUT "${data}" DESTINATION "${unpacked}")

  set(doc usr/share/doc/mcp-bridge)
  set(expected usr/bin/mcp-bridge usr/bin/mcp-bridge-check "${doc}/copyright" "${doc}/changelog.Debian.gz"
      usr/share/lintian/overrides/mcp-bridge)
  foreach(name IN LISTS man_files)
    list(APPEND expected "usr/share/man/man1/${name}")
  endforeach()
  foreach(document IN LISTS documents)
    list(APPEND expected "${doc}/${document}")
  endforeach()
  expect_files("${unpacked}" "${expected}")
  check_copyright("${unpacked}/${doc}/copyright")
  check_debian_changelog("${unpacked}/${doc}/changelog.Debian.gz")
  file(GLOB control_archive "${members}/control.tar*")
  file(ARCHIVE_EXTRACT INPUT "${control_archive}" DESTINATION "${folder}/control")
  check_deb_libraries("${unpacked}" "${folder}/control/control")

  if(NOT LINTIAN)
    message(STATUS "lintian not found: the .deb is not checked with it")
    return()
  endif()
  # Tags go to standard output; standard error may hold lintian's own notes (such as the
  # one about running as root). With -I it also gives its informational tags, of which only
  # the hardening ones count, in a build with _FORTIFY_SOURCE and full RELRO.
  execute_process(COMMAND "${LINTIAN}" -I "${deb}" RESULT_VARIABLE status OUTPUT_VARIABLE tags ERROR_VARIABLE notes)
  string(REGEX REPLACE "(^|\n)I: [^\n]*" "" not_info "${tags}")
  set(hardening "")
  if(HARDENED)
    string(REGEX MATCHALL "I: [^\n]*hardening-[^\n]*" hardening "${tags}")
  endif()
  if(NOT status EQUAL 0 OR NOT not_info MATCHES "^\n*$" OR hardening)
    message(FATAL_ERROR "lintian -I ${deb} (status ${status}):\n${tags}${notes}")
  endif()
endfunction()

if("TGZ" IN_LIST GENERATORS)
  check_tarball()
endif()
if("DEB" IN_LIST GENERATORS)
  check_deb()
endif()

file(REMOVE_RECURSE "${WORK_DIR}")
