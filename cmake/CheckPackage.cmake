# Script mode (ctest's package.tgz): packs the built project as a TGZ in WORK_DIR, unpacks
# it, and checks that it holds exactly the bridge, README.md and LICENSE, that the README
# names this version, and that the packed binary runs.
#   cmake -D CPACK_COMMAND=… -D CPACK_CONFIG=… -D WORK_DIR=… -D VERSION=… -P CheckPackage.cmake

foreach(variable CPACK_COMMAND CPACK_CONFIG WORK_DIR VERSION)
  if(NOT DEFINED ${variable})
    message(FATAL_ERROR "CheckPackage.cmake needs -D ${variable}=…")
  endif()
endforeach()

file(REMOVE_RECURSE "${WORK_DIR}")
file(MAKE_DIRECTORY "${WORK_DIR}")

execute_process(
  COMMAND "${CPACK_COMMAND}" --config "${CPACK_CONFIG}" -G TGZ -B "${WORK_DIR}"
  RESULT_VARIABLE status OUTPUT_VARIABLE output ERROR_VARIABLE output)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "cpack failed (${status}):\n${output}")
endif()

file(GLOB archives "${WORK_DIR}/*.tar.gz")
list(LENGTH archives count)
if(NOT count EQUAL 1)
  message(FATAL_ERROR "expected one .tar.gz in ${WORK_DIR}, found: ${archives}")
endif()

set(unpacked "${WORK_DIR}/unpacked")
file(ARCHIVE_EXTRACT INPUT "${archives}" DESTINATION "${unpacked}")

# Archives hold one top folder named like the archive, e.g. mcp-bridge-0.2.0-Linux/.
get_filename_component(archive_name "${archives}" NAME)
string(REGEX REPLACE "\\.tar\\.gz$" "" top "${archive_name}")
if(NOT top MATCHES "^mcp-bridge-${VERSION}-")
  message(FATAL_ERROR "archive ${archive_name} does not carry version ${VERSION}")
endif()
file(GLOB_RECURSE files LIST_DIRECTORIES false RELATIVE "${unpacked}" "${unpacked}/*")
list(SORT files)
set(expected
  "${top}/bin/mcp-bridge"
  "${top}/bin/mcp-bridge-check"
  "${top}/share/doc/mcp-bridge/LICENSE"
  "${top}/share/doc/mcp-bridge/README.md")
if(NOT files STREQUAL expected)
  string(REPLACE ";" "\n  " files "${files}")
  string(REPLACE ";" "\n  " expected "${expected}")
  message(FATAL_ERROR "the archive holds\n  ${files}\ninstead of\n  ${expected}")
endif()

file(READ "${unpacked}/${top}/share/doc/mcp-bridge/README.md" readme)
string(FIND "${readme}" "mcp-bridge-${VERSION}-" at)
if(at EQUAL -1)
  message(FATAL_ERROR "README.md does not name the package of version ${VERSION} (mcp-bridge-${VERSION}-…)")
endif()

# Without its configuration the bridge must start, say what is missing, and exit with 1.
execute_process(
  COMMAND "${CMAKE_COMMAND}" -E env --unset=VELMARIN_SOCKET_PATH --unset=VELMARIN_TOKEN_PATH
          "${unpacked}/${top}/bin/mcp-bridge"
  INPUT_FILE /dev/null RESULT_VARIABLE status OUTPUT_VARIABLE output ERROR_VARIABLE output)
if(NOT status EQUAL 1 OR NOT output MATCHES "VELMARIN_SOCKET_PATH environment variable is required")
  message(FATAL_ERROR "the packed mcp-bridge did not start as expected (status ${status}):\n${output}")
endif()

file(REMOVE_RECURSE "${WORK_DIR}")
