# Script mode (ctest's docs.machine-paths): no file a user reads names a path of the machine
# it was written on, such as a build folder, a real user's home or a temporary folder that
# mktemp named. The placeholders /home/you and /Users/you are what the documents use.
#   cmake -D SOURCE_DIR=<the project's folder> -P machine_paths.cmake
cmake_minimum_required(VERSION 3.25)

if(NOT DEFINED SOURCE_DIR)
  message(FATAL_ERROR "machine_paths.cmake needs -D SOURCE_DIR=…")
endif()

file(GLOB documents RELATIVE "${SOURCE_DIR}"
     "${SOURCE_DIR}/*.md" "${SOURCE_DIR}/docs/*.md" "${SOURCE_DIR}/man/*.1" "${SOURCE_DIR}/examples/*")

# Six characters as mktemp's XXXXXX fills them.
set(random "[A-Za-z0-9][A-Za-z0-9][A-Za-z0-9][A-Za-z0-9][A-Za-z0-9][A-Za-z0-9]")
set(patterns
    "/work/[^ `\"')]*"
    "/root/[^ `\"')]*"
    "/home/[A-Za-z0-9_.-]+"
    "/Users/[A-Za-z0-9_.-]+"
    "/tmp/[A-Za-z0-9_]*[.-]${random}[^ `\"')]*"
    "/var/folders/[^ `\"')]*")
set(placeholders "/home/you" "/Users/you" "/Users/Shared")

set(found "")
foreach(document IN LISTS documents)
  file(READ "${SOURCE_DIR}/${document}" text)
  foreach(pattern IN LISTS patterns)
    string(REGEX MATCHALL "${pattern}" matches "${text}")
    foreach(match IN LISTS matches)
      if(NOT match IN_LIST placeholders)
        string(APPEND found "\n  ${document}: ${match}")
      endif()
    endforeach()
  endforeach()
endforeach()
if(found)
  message(FATAL_ERROR "paths of a machine in the documents (write /home/you or /Users/you instead):${found}")
endif()
list(LENGTH documents count)
message(STATUS "${count} documents hold no machine path")
