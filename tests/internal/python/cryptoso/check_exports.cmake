# The dynamic symbols libmorvel defines are exactly the exported C names of
# the families that have landed, in the flavour's spelling.
#   cmake -DLIBRARY=<libmorvel> -DFLAVOUR=<darwin_arm64|linux_386> -DNM=<nm> -P check_exports.cmake
#
# The table: per family, whether it has landed, its names in the main
# flavour, and (where they differ) its names in the 32-bit flavour.
set(families frame params tables arithmetic prediction statistics pir postprocessing)

set(frame_landed ON)
set(frame GetLastGoError EncodeBase64Url DecodeBase64Url DecodeBase64UrlSize)

set(params_landed ON)
set(params NewPolynomialCkksParams NewCkksOperatorFromB64Parameters NewCkksOperatorFromB64SchemeContext
    GenKeyPair GetSecretKeyB64 GetPublicKeyB64 GenRelinearizationKey GetRelinearizationKeyBytes
    GenerateEvaluator GenerateEncryptor GenerateDecryptor InstantiateScheme)
set(params_linux_386 NewPolynomialHEFloatParams NewHEFloatOperatorFromB64Parameters NewHEFloatOperatorFromB64SchemeContext
    GenKeyPair GetSecretKeyB64 GetPublicKeyB64 GenRelinearizationKey GetRelinearizationKeyBytes
    GenerateEvaluator GenerateEncryptor GenerateDecryptor InstantiateScheme)

set(tables_landed ON)
set(tables EncryptFloatMatrix DecryptCipherTable EncryptNumber DecryptNumber)

set(arithmetic_landed ON)
set(arithmetic Add Multiply PolynomialEvaluation)

set(prediction_landed ON)
set(prediction NewTestPredictionParams EncryptPredictionDataset DecryptPredictionResult)

set(statistics_landed ON)
set(statistics DecryptStatistics)
set(statistics_linux_386 "")

set(pir_landed ON)
set(pir NewPIRContext GetPIREvaluationKeyBytes EncryptPIRQuery DecryptPIRResult)

set(postprocessing_landed ON)
set(postprocessing PostProcessSurvivalDP KaplanMeierConfidenceInterval PostProcessStatistics StatisticsConfidenceInterval)
set(postprocessing_linux_386 "")

# With every family landed: 35 names in the main flavour, 30 in linux_386.
set(all_count 0)
set(expected "")
foreach(f ${families})
  set(names ${${f}})
  if(FLAVOUR STREQUAL "linux_386" AND DEFINED ${f}_linux_386)
    set(names ${${f}_linux_386})
  endif()
  list(LENGTH names n)
  math(EXPR all_count "${all_count} + ${n}")
  if(${f}_landed)
    list(APPEND expected ${names})
  endif()
endforeach()
if(FLAVOUR STREQUAL "linux_386")
  set(want_all 30)
else()
  set(want_all 35)
endif()
if(NOT all_count EQUAL want_all)
  message(FATAL_ERROR "the table lists ${all_count} exports for ${FLAVOUR}, not ${want_all}")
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
list(SORT expected)
list(SORT actual)
list(REMOVE_DUPLICATES actual)
if(NOT actual STREQUAL expected)
  set(missing ${expected})
  list(REMOVE_ITEM missing ${actual})
  set(extra ${actual})
  list(REMOVE_ITEM extra ${expected})
  list(LENGTH extra n_extra)
  list(SUBLIST extra 0 20 extra_head)
  message(FATAL_ERROR "exported names differ for ${FLAVOUR}\n  missing: ${missing}\n  unexpected (${n_extra}): ${extra_head}")
endif()
list(LENGTH actual n)
message(STATUS "${n} exported names, as expected for ${FLAVOUR}")
