# Compiles through ccache when it is installed and usable; a machine without it builds
# the same way, only without the cache. An explicit CMAKE_CXX_COMPILER_LAUNCHER wins.

option(MCPB_CCACHE "Compile through ccache when it is available" ON)

if(MCPB_CCACHE AND NOT CMAKE_CXX_COMPILER_LAUNCHER)
  find_program(MCPB_CCACHE_PROGRAM ccache)
  if(MCPB_CCACHE_PROGRAM)
    # ccache fails every compile when it cannot create its cache folder (a read-only home,
    # say), so one trial compile decides.
    set(probe_dir "${PROJECT_BINARY_DIR}/CMakeFiles/ccache-probe")
    file(WRITE "${probe_dir}/probe.cpp" "int mcpb_ccache_probe() { return 0; }\n")
    execute_process(
      COMMAND "${MCPB_CCACHE_PROGRAM}" "${CMAKE_CXX_COMPILER}" -c probe.cpp -o probe.o
      WORKING_DIRECTORY "${probe_dir}"
      RESULT_VARIABLE probe_status OUTPUT_QUIET ERROR_VARIABLE probe_error)
    if(probe_status EQUAL 0)
      set(CMAKE_CXX_COMPILER_LAUNCHER "${MCPB_CCACHE_PROGRAM}")
      message(STATUS "Compiling through ${MCPB_CCACHE_PROGRAM}")
    else()
      string(STRIP "${probe_error}" probe_error)
      message(STATUS "Not using ccache, it fails here: ${probe_error}")
    endif()
  endif()
endif()
