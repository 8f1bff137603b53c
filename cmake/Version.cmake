# mcpb_version: the generated header mcpb_version.hpp. The version is written once, in the
# top-level project() call; the packages, the header and the README all follow it.

configure_file("${CMAKE_CURRENT_LIST_DIR}/mcpb_version.hpp.in" "${PROJECT_BINARY_DIR}/generated/mcpb_version.hpp" @ONLY)
add_library(mcpb_version INTERFACE)
target_include_directories(mcpb_version INTERFACE "${PROJECT_BINARY_DIR}/generated")
