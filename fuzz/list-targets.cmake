# Prints every fuzz target, one a line: cmake -P fuzz/list-targets.cmake
include(${CMAKE_CURRENT_LIST_DIR}/targets.cmake)
foreach(target ${CDDB_FUZZ_ALL_TARGETS})
  message("${target}")
endforeach()
