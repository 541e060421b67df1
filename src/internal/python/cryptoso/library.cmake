# The shared library libmorvel: the C interface package and everything it
# uses, linked from the same static libraries as the tests. Only the names
# of the exports leave it: a version script (an exported
# symbols list on macOS) hides everything else, the C++ internals and the
# template instantiations of the standard library included.
#
# The exported names come from the export table, exports.txt (one line per
# export, with its name in the 32-bit library where that differs).
include(${CMAKE_CURRENT_LIST_DIR}/exports.cmake)
set(morvel_export_table ${CMAKE_CURRENT_LIST_DIR}/exports.txt)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${morvel_export_table})
morvel_read_exports(${morvel_export_table} ${MORVEL_FLAVOUR} MORVEL_CAPI_EXPORTS)

# Post-processing and statistics: main flavour only; the 32-bit library leaves their files out.
if(MORVEL_FLAVOUR STREQUAL "linux_386")
  set_source_files_properties(${CMAKE_SOURCE_DIR}/src/internal/python/cryptoso/exports_postprocessing.cpp
                              ${CMAKE_SOURCE_DIR}/src/internal/python/cryptoso/exports_statistics.cpp
                              TARGET_DIRECTORY morvel_cryptoso PROPERTIES HEADER_FILE_ONLY ON)
else()
  target_link_libraries(morvel_cryptoso PUBLIC morvel_lib_postprocessing)
endif()

set(morvel_map ${CMAKE_BINARY_DIR}/generated/morvel.map)
set(morvel_exported ${CMAKE_BINARY_DIR}/generated/morvel.exported)
list(JOIN MORVEL_CAPI_EXPORTS ";\n    " morvel_globals)
list(TRANSFORM MORVEL_CAPI_EXPORTS PREPEND "_" OUTPUT_VARIABLE morvel_apple)
list(JOIN morvel_apple "\n" morvel_apple)
file(CONFIGURE OUTPUT ${morvel_map} CONTENT "{\n  global:\n    ${morvel_globals};\n  local: *;\n};\n")
file(CONFIGURE OUTPUT ${morvel_exported} CONTENT "${morvel_apple}\n")

# The exports come whole from the package's archive; the library needs a
# source of its own only because CMake wants one.
set(morvel_stub ${CMAKE_BINARY_DIR}/generated/morvel_library.cpp)
file(CONFIGURE OUTPUT ${morvel_stub} CONTENT "// libmorvel: every export comes from the C interface package.\n")
add_library(morvel SHARED ${morvel_stub})
set_target_properties(morvel PROPERTIES LINKER_LANGUAGE CXX C_VISIBILITY_PRESET hidden CXX_VISIBILITY_PRESET hidden)
target_link_libraries(morvel PRIVATE "$<LINK_LIBRARY:WHOLE_ARCHIVE,morvel_cryptoso>")
if(APPLE)
  target_link_options(morvel PRIVATE "LINKER:-exported_symbols_list,${morvel_exported}")
  set_property(TARGET morvel APPEND PROPERTY LINK_DEPENDS ${morvel_exported})
else()
  target_link_options(morvel PRIVATE "LINKER:--version-script=${morvel_map}")
  set_property(TARGET morvel APPEND PROPERTY LINK_DEPENDS ${morvel_map})
  # Every symbol resolved at link time (sanitizer runtimes are only in executables).
  if(NOT MORVEL_SANITIZE AND NOT MORVEL_TSAN AND NOT MORVEL_FUZZ)
    target_link_options(morvel PRIVATE "LINKER:--no-undefined")
  endif()
endif()

# morvel.h and the Python client's EXPORTS table name exactly the exports of
# the table: checked whenever one of the three changes, before the library
# links.
set(morvel_exports_checked ${CMAKE_BINARY_DIR}/generated/morvel_exports.checked)
add_custom_command(
  OUTPUT ${morvel_exports_checked}
  COMMAND ${CMAKE_COMMAND} -DSOURCE_DIR=${CMAKE_SOURCE_DIR} -DFLAVOUR=${MORVEL_FLAVOUR}
          -P ${CMAKE_SOURCE_DIR}/tests/internal/python/cryptoso/check_exports.cmake
  COMMAND ${CMAKE_COMMAND} -E touch ${morvel_exports_checked}
  DEPENDS ${morvel_export_table} ${CMAKE_CURRENT_LIST_DIR}/exports.cmake
          ${CMAKE_SOURCE_DIR}/src/internal/python/cryptoso/morvel.h ${CMAKE_SOURCE_DIR}/python/morvel/__init__.py
          ${CMAKE_SOURCE_DIR}/tests/internal/python/cryptoso/check_exports.cmake
  COMMENT "Checking morvel.h and the Python EXPORTS table against exports.txt"
  VERBATIM)
add_custom_target(morvel_exports_check DEPENDS ${morvel_exports_checked})
add_dependencies(morvel morvel_exports_check)
