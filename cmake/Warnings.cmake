# mcpb_warnings: the warning flags every target of ours compiles with.

option(MCPB_WERROR "Treat compiler warnings as errors" OFF)

add_library(mcpb_warnings INTERFACE)
target_compile_options(mcpb_warnings INTERFACE -Wall -Wextra -Wpedantic -Wshadow -Wnon-virtual-dtor)
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
  # Two false alarms of g++ 12: Asio's coroutine frame allocator reported as mismatched
  # new/delete (the frame's operator new and delete are a matching pair), and -Wrestrict on
  # libstdc++'s own string concatenation at -O2 (GCC bug 105329).
  target_compile_options(mcpb_warnings INTERFACE -Wno-mismatched-new-delete -Wno-restrict)
endif()
if(MCPB_WERROR)
  target_compile_options(mcpb_warnings INTERFACE -Werror)
endif()
