# What `cmake --install` puts in place and CPack packs: the bridge and its set-up check in
# bin/, their manual pages in share/man/man1/, the README, the other documents and LICENSE
# in share/doc/mcp-bridge/; the .deb has Debian's copyright file and changelog instead of
# LICENSE. The demo app is a development tool and stays out.

include(GNUInstallDirs)

# Directories made by the install are 0755 whatever the umask: Debian checks it.
set(mcpb_directory_permissions
    OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
set(CMAKE_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS ${mcpb_directory_permissions})
set(CPACK_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS ${mcpb_directory_permissions})

find_program(MCPB_GZIP gzip DOC "gzip, for the manual pages and the Debian changelog")

# mcpb_compressed(<output variable> <file>): the file gzipped with -9n into the build
# folder, as Debian wants man pages and changelogs (no name, no time stamp: the same bytes
# on every build); the file itself where there is no gzip. Redone at every configure.
function(mcpb_compressed out file)
  if(NOT MCPB_GZIP)
    set(${out} "${file}" PARENT_SCOPE)
    return()
  endif()
  get_filename_component(name "${file}" NAME)
  get_filename_component(folder "${file}" DIRECTORY)
  set(compressed "${folder}/${name}.gz")
  execute_process(COMMAND "${MCPB_GZIP}" -9n -c "${file}" OUTPUT_FILE "${compressed}" RESULT_VARIABLE status)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "gzip ${file} failed: ${status}")
  endif()
  set(${out} "${compressed}" PARENT_SCOPE)
endfunction()

install(TARGETS mcp-bridge mcp-bridge-check RUNTIME DESTINATION "${CMAKE_INSTALL_BINDIR}")

set(mcpb_man_pages "")
foreach(page mcp-bridge.1 mcp-bridge-check.1)
  configure_file("${PROJECT_SOURCE_DIR}/man/${page}" "${PROJECT_BINARY_DIR}/man/${page}" @ONLY)
  mcpb_compressed(installed "${PROJECT_BINARY_DIR}/man/${page}")
  list(APPEND mcpb_man_pages "${installed}")
endforeach()
install(FILES ${mcpb_man_pages} DESTINATION "${CMAKE_INSTALL_MANDIR}/man1")

# The README's links to docs/ hold in the installed copy too. CONTRIBUTING.md is for those
# who build the bridge, and stays with the sources.
install(FILES "${PROJECT_SOURCE_DIR}/README.md" DESTINATION "${CMAKE_INSTALL_DOCDIR}")
# In the .deb, Debian's copyright file holds the license instead.
install(FILES "${PROJECT_SOURCE_DIR}/LICENSE" DESTINATION "${CMAKE_INSTALL_DOCDIR}" COMPONENT license)
install(DIRECTORY "${PROJECT_SOURCE_DIR}/docs/" DESTINATION "${CMAKE_INSTALL_DOCDIR}/docs" FILES_MATCHING PATTERN "*.md")

# Debian's own files, in the component `debian`, which only the .deb asks for (see
# CPackOptions.cmake): a plain `cmake --install` and the tarball leave them out. The
# lintian override says why one of its tags does not apply.
configure_file("${PROJECT_SOURCE_DIR}/packaging/debian/changelog" "${PROJECT_BINARY_DIR}/debian/changelog.Debian" COPYONLY)
mcpb_compressed(mcpb_debian_changelog "${PROJECT_BINARY_DIR}/debian/changelog.Debian")
install(FILES "${PROJECT_SOURCE_DIR}/packaging/debian/copyright" "${mcpb_debian_changelog}"
        DESTINATION "${CMAKE_INSTALL_DOCDIR}" COMPONENT debian EXCLUDE_FROM_ALL)
install(FILES "${PROJECT_SOURCE_DIR}/packaging/debian/lintian-overrides" RENAME "${PROJECT_NAME}"
        DESTINATION "${CMAKE_INSTALL_DATADIR}/lintian/overrides" COMPONENT debian EXCLUDE_FROM_ALL)

set(CPACK_PACKAGE_NAME "${PROJECT_NAME}")
set(CPACK_PACKAGE_VENDOR "the mcp-bridge authors")
set(CPACK_PACKAGE_CONTACT "Velmarin bridge maintainers <bridge@velmarin.invalid>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "MCP server that lets AI assistant hosts use the Velmarin app")
# Debian shows the description as is: lines of at most 79 characters.
set(CPACK_PACKAGE_DESCRIPTION
    "mcp-bridge lets an AI assistant host (an MCP client such as a desktop
assistant or an IDE) use the Velmarin desktop app. The host starts the bridge
as a child process and speaks the Model Context Protocol on its standard input
and output; the bridge answers the handshake itself and forwards pings, tools
and resources to the app over its Unix-domain socket, with a bearer token read
from a file.

This package also holds mcp-bridge-check, which checks a set-up step by step
and says what to fix.")
set(CPACK_RESOURCE_FILE_LICENSE "${PROJECT_SOURCE_DIR}/LICENSE")
set(CPACK_RESOURCE_FILE_README "${PROJECT_SOURCE_DIR}/README.md")
# A cross build leaves its programs as the linker wrote them: this machine's strip does not
# read Mach-O, and on Apple silicon stripping would void the signature the linker made.
if(NOT CMAKE_CROSSCOMPILING)
  set(CPACK_STRIP_FILES ON)
endif()
# The tarball runs wherever the system does: its programs carry the C++ runtime and fmt,
# and need the C library alone (on Linux, a build with MCPB_STATIC_RUNTIME; on macOS, fmt
# header-only and the system's libc++). The .deb uses Debian's shared libraries, as Debian
# wants, and names them in Depends: it comes from a build without MCPB_STATIC_RUNTIME (the
# `deb` preset). So each build packs the one that fits it.
if(APPLE OR mcpb_static_runtime)
  set(CPACK_GENERATOR TGZ)
else()
  set(CPACK_GENERATOR DEB)
endif()
# mcp-bridge-0.2.0-Darwin-arm64.tar.gz, mcp-bridge-0.2.0-Linux-x86_64.tar.gz.
set(mcpb_package_arch "${CMAKE_SYSTEM_PROCESSOR}")
if(APPLE AND CMAKE_OSX_ARCHITECTURES)
  string(REPLACE ";" "-" mcpb_package_arch "${CMAKE_OSX_ARCHITECTURES}")
endif()
set(CPACK_SYSTEM_NAME "${CMAKE_SYSTEM_NAME}-${mcpb_package_arch}")
# Taken before include(CPack), which leaves CPACK_GENERATOR set to the source generators;
# commas, since a list would split the test's argument.
string(REPLACE ";" "," mcpb_generators "${CPACK_GENERATOR}")
set(CPACK_PROJECT_CONFIG_FILE "${CMAKE_CURRENT_LIST_DIR}/CPackOptions.cmake")

set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
# The Debian revision: packaging/debian/changelog's first entry names the same version.
set(CPACK_DEBIAN_PACKAGE_RELEASE 1)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${CPACK_PACKAGE_CONTACT}")
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
find_program(MCPB_DPKG_SHLIBDEPS dpkg-shlibdeps)
if(MCPB_DPKG_SHLIBDEPS)
  # Depends: computed from the libraries the binary links (libc6; libstdc++6 and libfmt9 too
  # unless MCPB_STATIC_RUNTIME compiles them in).
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
endif()

include(CPack)

# Packs this build's package into a folder of its own and checks what it holds and the
# libraries each packed program needs; lintian checks a .deb where it is installed.
if(mcpb_tests)
  find_program(MCPB_LINTIAN lintian)
  find_program(MCPB_READELF NAMES readelf DOC "readelf, for the libraries a packed Linux program needs")
  if(APPLE)
    # Each packed program's Mach-O header, on a Mac as in a cross build: its processor, its
    # minimum macOS (the deployment target) and libSystem alone. Xcode's command-line
    # tools' objdump is LLVM's.
    if(NOT CMAKE_CROSSCOMPILING)
      find_program(MCPB_LLVM_OBJDUMP NAMES llvm-objdump objdump REQUIRED
                   DOC "LLVM's objdump, which reads the packed programs' Mach-O headers")
    endif()
    set(mcpb_macho_checks -D "OBJDUMP=${MCPB_LLVM_OBJDUMP}" -D "ARCH=${CMAKE_SYSTEM_PROCESSOR}"
                          -D "MINIMUM_MACOS=${CMAKE_OSX_DEPLOYMENT_TARGET}")
    if(CMAKE_CROSSCOMPILING)
      list(APPEND mcpb_macho_checks -D RUNS=OFF)
    endif()
  else()
    set(mcpb_macho_checks "")
  endif()
  # package.tgz or package.deb, after the package this build packs.
  string(TOLOWER "package.${mcpb_generators}" mcpb_package_test)
  add_test(NAME ${mcpb_package_test}
    COMMAND "${CMAKE_COMMAND}"
      -D "CPACK_COMMAND=${CMAKE_CPACK_COMMAND}"
      -D "CPACK_CONFIG=${PROJECT_BINARY_DIR}/CPackConfig.cmake"
      -D "WORK_DIR=${PROJECT_BINARY_DIR}/package-check"
      -D "VERSION=${PROJECT_VERSION}"
      -D "DEBIAN_REVISION=${CPACK_DEBIAN_PACKAGE_RELEASE}"
      -D "GENERATORS=${mcpb_generators}"
      -D "SYSTEM_NAME=${CPACK_SYSTEM_NAME}"
      -D "GZIP=${MCPB_GZIP}"
      -D "LINTIAN=${MCPB_LINTIAN}"
      -D "READELF=${MCPB_READELF}"
      ${mcpb_macho_checks}
      -D "HARDENED=${mcpb_hardened}"
      -P "${CMAKE_CURRENT_LIST_DIR}/CheckPackage.cmake")
  set_tests_properties(${mcpb_package_test} PROPERTIES LABELS package TIMEOUT 240)
endif()
