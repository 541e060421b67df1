# The exports against the export table (src/internal/python/cryptoso/exports.txt):
# morvel.h declares the names of both flavours, the Python client's EXPORTS
# table holds those of the main flavour, and, given a library, the dynamic
# symbols it defines are exactly the flavour's names.
#   cmake -DSOURCE_DIR=<source tree> -DFLAVOUR=<darwin_arm64|linux_386> [-DLIBRARY=<libmorvel> -DNM=<nm>]
#         -P check_exports.cmake
# The build runs it without a library whenever the table, the header or the
# Python table changes; the test capi.exports runs it with the library.
include(${SOURCE_DIR}/src/internal/python/cryptoso/exports.cmake)
morvel_read_exports(${SOURCE_DIR}/src/internal/python/cryptoso/exports.txt ${FLAVOUR} expected)
morvel_read_exports(${SOURCE_DIR}/src/internal/python/cryptoso/exports.txt darwin_arm64 main)

# Fails naming what one side has and the other lacks.
function(compare what want got)
  list(SORT want)
  list(SORT got)
  if(NOT want STREQUAL got)
    set(missing ${want})
    if(got)
      list(REMOVE_ITEM missing ${got})
    endif()
    set(extra ${got})
    if(want)
      list(REMOVE_ITEM extra ${want})
    endif()
    list(LENGTH extra n_extra)
    list(SUBLIST extra 0 20 extra_head)
    message(FATAL_ERROR "${what} differ from exports.txt\n  missing: ${missing}\n  not in the table (${n_extra}): ${extra_head}")
  endif()
endfunction()

# morvel.h: "MORVEL_API <type> <name>(".
file(STRINGS ${SOURCE_DIR}/src/internal/python/cryptoso/morvel.h lines REGEX "^MORVEL_API ")
set(declared "")
foreach(line IN LISTS lines)
  if(line MATCHES "^MORVEL_API [^(]*[ *]([A-Za-z_][A-Za-z0-9_]*)\\(")
    list(APPEND declared ${CMAKE_MATCH_1})
  endif()
endforeach()
compare("the declarations of morvel.h" "${expected_ALL}" "${declared}")

# python/morvel/__init__.py: the rows '    "<name>": (' between "EXPORTS = {" and "}".
file(STRINGS ${SOURCE_DIR}/python/morvel/__init__.py lines REGEX "^(EXPORTS = {|}|    \"[A-Za-z0-9_]+\": \\()")
set(rows "")
set(inside OFF)
foreach(line IN LISTS lines)
  if(line MATCHES "^EXPORTS = {")
    set(inside ON)
  elseif(line MATCHES "^}")
    set(inside OFF)
  elseif(inside AND line MATCHES "^    \"([A-Za-z0-9_]+)\": \\(")
    list(APPEND rows ${CMAKE_MATCH_1})
  endif()
endforeach()
compare("the rows of the Python EXPORTS table" "${main}" "${rows}")

if(NOT DEFINED LIBRARY)
  return()
endif()
execute_process(COMMAND ${NM} -D --defined-only ${LIBRARY}
                OUTPUT_VARIABLE out RESULT_VARIABLE rc ERROR_VARIABLE err)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "nm failed on ${LIBRARY}: ${err}")
endif()
string(REPLACE "\n" ";" lines "${out}")
set(actual "")
foreach(line ${lines})
  # "<address> <type> <name>"; the name may carry a version ("name@@V").
  if(line MATCHES "^[0-9a-fA-F]* *[A-Za-z] ([^@ ]+)")
    list(APPEND actual ${CMAKE_MATCH_1})
  endif()
endforeach()
list(REMOVE_DUPLICATES actual)
compare("the exported names of ${LIBRARY} (${FLAVOUR})" "${expected}" "${actual}")
list(LENGTH actual n)
message(STATUS "${n} exported names, as expected for ${FLAVOUR}")
