# What `cmake --install` puts in place and CPack packs: the bridge and its set-up check in
# bin/, README.md and LICENSE in share/doc/mcp-bridge/. The demo app is a development tool and stays out.

include(GNUInstallDirs)

install(TARGETS mcp-bridge mcp-bridge-check RUNTIME DESTINATION "${CMAKE_INSTALL_BINDIR}")
install(FILES "${PROJECT_SOURCE_DIR}/README.md" "${PROJECT_SOURCE_DIR}/LICENSE"
        DESTINATION "${CMAKE_INSTALL_DOCDIR}")

set(CPACK_PACKAGE_NAME "${PROJECT_NAME}")
set(CPACK_PACKAGE_VENDOR "the mcp-bridge authors")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "MCP server that lets AI assistant hosts use the Velmarin desktop app")
set(CPACK_RESOURCE_FILE_LICENSE "${PROJECT_SOURCE_DIR}/LICENSE")
set(CPACK_RESOURCE_FILE_README "${PROJECT_SOURCE_DIR}/README.md")
set(CPACK_STRIP_FILES ON)
if(APPLE)
  set(CPACK_GENERATOR TGZ)
else()
  set(CPACK_GENERATOR TGZ DEB)
endif()

set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "the mcp-bridge authors")
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
find_program(MCPB_DPKG_SHLIBDEPS dpkg-shlibdeps)
if(MCPB_DPKG_SHLIBDEPS)
  # Depends: computed from the libraries the binary links (libc6; libstdc++6 and libfmt9 too
  # unless MCPB_STATIC_RUNTIME compiles them in).
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
endif()

include(CPack)

# Packs a TGZ into a folder of its own and checks what it holds.
if(mcpb_tests)
  add_test(NAME package.tgz
    COMMAND "${CMAKE_COMMAND}"
      -D "CPACK_COMMAND=${CMAKE_CPACK_COMMAND}"
      -D "CPACK_CONFIG=${PROJECT_BINARY_DIR}/CPackConfig.cmake"
      -D "WORK_DIR=${PROJECT_BINARY_DIR}/package-check"
      -D "VERSION=${PROJECT_VERSION}"
      -P "${CMAKE_CURRENT_LIST_DIR}/CheckPackage.cmake")
  set_tests_properties(package.tgz PROPERTIES LABELS package TIMEOUT 120)
endif()
