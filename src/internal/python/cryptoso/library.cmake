# The shared library libmorvel: the C interface package and everything it
# uses, linked from the same static libraries as the tests. Only the names
# of the landed export families leave it: a version script (an exported
# symbols list on macOS) hides everything else, the C++ internals and the
# template instantiations of the standard library included.
#
# A family of exports lands with one line here:
#   morvel_capi_family(<family> <names> [LINUX_386 <names in the 32-bit flavour>])
set(MORVEL_CAPI_EXPORTS "")
function(morvel_capi_family family)
  cmake_parse_arguments(PARSE_ARGV 1 arg "" "" "LINUX_386")
  set(names ${arg_UNPARSED_ARGUMENTS})
  if(MORVEL_FLAVOUR STREQUAL "linux_386")
    if(DEFINED arg_LINUX_386)
      set(names ${arg_LINUX_386})
    elseif("LINUX_386" IN_LIST arg_KEYWORDS_MISSING_VALUES)
      set(names "")  # LINUX_386 with no names: the family is absent there
    endif()
  endif()
  set(MORVEL_CAPI_EXPORTS ${MORVEL_CAPI_EXPORTS} ${names} PARENT_SCOPE)
endfunction()

morvel_capi_family(frame GetLastGoError EncodeBase64Url DecodeBase64Url DecodeBase64UrlSize)
morvel_capi_family(params NewPolynomialCkksParams NewCkksOperatorFromB64Parameters NewCkksOperatorFromB64SchemeContext
                   GenKeyPair GetSecretKeyB64 GetPublicKeyB64 GenRelinearizationKey GetRelinearizationKeyBytes
                   GenerateEvaluator GenerateEncryptor GenerateDecryptor InstantiateScheme
                   LINUX_386 NewPolynomialHEFloatParams NewHEFloatOperatorFromB64Parameters NewHEFloatOperatorFromB64SchemeContext
                   GenKeyPair GetSecretKeyB64 GetPublicKeyB64 GenRelinearizationKey GetRelinearizationKeyBytes
                   GenerateEvaluator GenerateEncryptor GenerateDecryptor InstantiateScheme)
morvel_capi_family(tables EncryptFloatMatrix DecryptCipherTable EncryptNumber DecryptNumber)
morvel_capi_family(arithmetic Add Multiply PolynomialEvaluation)

# Post-processing: main flavour only; the 32-bit library leaves the file out.
morvel_capi_family(postprocessing PostProcessSurvivalDP KaplanMeierConfidenceInterval PostProcessStatistics
                   StatisticsConfidenceInterval LINUX_386)
if(MORVEL_FLAVOUR STREQUAL "linux_386")
  set_source_files_properties(${CMAKE_SOURCE_DIR}/src/internal/python/cryptoso/exports_postprocessing.cpp
                              TARGET_DIRECTORY morvel_cryptoso PROPERTIES HEADER_FILE_ONLY ON)
else()
  target_link_libraries(morvel_cryptoso PUBLIC morvel_lib_postprocessing)
endif()

morvel_capi_family(prediction NewTestPredictionParams EncryptPredictionDataset DecryptPredictionResult)

# Statistics: main flavour only; the 32-bit library leaves the file out.
morvel_capi_family(statistics DecryptStatistics LINUX_386)
if(MORVEL_FLAVOUR STREQUAL "linux_386")
  set_source_files_properties(${CMAKE_SOURCE_DIR}/src/internal/python/cryptoso/exports_statistics.cpp
                              TARGET_DIRECTORY morvel_cryptoso PROPERTIES HEADER_FILE_ONLY ON)
endif()

morvel_capi_family(pir NewPIRContext GetPIREvaluationKeyBytes EncryptPIRQuery DecryptPIRResult)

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
