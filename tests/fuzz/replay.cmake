# The C-interface fuzz targets (tests/fuzz/fuzz_capi_*.cpp) in builds without
# libFuzzer: all of them in one program, fuzz_capi_replay <target> [FILE|DIR...],
# which runs the target's seeds and the files given. Every target is a test
# over its seeds and its saved inputs (tests/fuzz/corpus/<target>/, inputs
# that once found something), so the release and the 32-bit libraries see
# the inputs the fuzzer does.
file(GLOB fuzz_capi_sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_LIST_DIR}/fuzz_capi_*.cpp)
# Exports the 32-bit library does not have.
set(fuzz_capi_main_only
  fuzz_capi_decrypt_statistics fuzz_capi_post_process_survival_dp fuzz_capi_kaplan_meier_confidence_interval
  fuzz_capi_post_process_statistics fuzz_capi_statistics_confidence_interval)

set(fuzz_capi_table "")
set(fuzz_capi_decls "")
add_executable(fuzz_capi_replay ${CMAKE_CURRENT_LIST_DIR}/fuzz_replay_main.cpp)
foreach(src ${fuzz_capi_sources})
  get_filename_component(name ${src} NAME_WE)
  if(MORVEL_FLAVOUR STREQUAL "linux_386" AND name IN_LIST fuzz_capi_main_only)
    continue()
  endif()
  # Each target's two entry points get names of their own.
  target_sources(fuzz_capi_replay PRIVATE ${src})
  set_source_files_properties(${src} TARGET_DIRECTORY fuzz_capi_replay PROPERTIES COMPILE_DEFINITIONS
    "LLVMFuzzerTestOneInput=${name}_run;Seeds=${name}_seeds")
  string(APPEND fuzz_capi_decls "extern \"C\" int ${name}_run(const uint8_t*, size_t);\n")
  string(APPEND fuzz_capi_decls "namespace fuzz::capi { std::vector<Bytes> ${name}_seeds(); }\n")
  string(APPEND fuzz_capi_table "    {\"${name}\", ${name}_run, fuzz::capi::${name}_seeds},\n")
  add_test(NAME fuzz_replay.${name} COMMAND fuzz_capi_replay ${name} ${CMAKE_CURRENT_LIST_DIR}/corpus/${name})
endforeach()
file(CONFIGURE OUTPUT ${CMAKE_BINARY_DIR}/generated/fuzz_capi_targets.inc CONTENT
"// Generated from tests/fuzz/replay.cmake: the C-interface fuzz targets.\n${fuzz_capi_decls}\
inline constexpr Target kTargets[] = {\n${fuzz_capi_table}};\n")
target_include_directories(fuzz_capi_replay PRIVATE ${CMAKE_CURRENT_LIST_DIR} ${CMAKE_SOURCE_DIR}/tests ${CMAKE_BINARY_DIR}/generated)
target_link_libraries(fuzz_capi_replay PRIVATE
  pelorin_ckks morvel_pkg_cryptobackend_morvel morvel_pkg_smc_protocols_pir morvel_pkg_regression morvel_cryptoso)
target_compile_definitions(fuzz_capi_replay PRIVATE FUZZ_CAPI_REPLAY)
target_compile_options(fuzz_capi_replay PRIVATE ${MORVEL_TEST_COMPILE_OPTIONS})
