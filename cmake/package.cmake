# molvek_package(<name> [DEPS libs...] [TEST_DEPS libs...])
#
# One library molvek_<name> (static; shared with MOLVEK_SHARED_PACKAGES) from the folder's *.cc
# files and, when the folder has *_test.cc files, one GoogleTest binary <name>_test registered
# with CTest. Sources are globbed so that adding a file needs no edit here.
function(molvek_package name)
  cmake_parse_arguments(P "" "" "DEPS;TEST_DEPS" ${ARGN})
  file(GLOB srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cc)
  list(FILTER srcs EXCLUDE REGEX "_test\\.cc$")
  list(FILTER srcs EXCLUDE REGEX "_fuzz\\.cc$")
  file(GLOB tests CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*_test.cc)
  # The test helpers stay static: they carry GoogleTest, which must exist once per program.
  set(kind ${MOLVEK_PACKAGE_KIND})
  if(name STREQUAL "testutil")
    set(kind STATIC)
  endif()
  add_library(molvek_${name} ${kind} ${srcs})
  target_link_libraries(molvek_${name} PUBLIC ${P_DEPS})
  set_property(GLOBAL APPEND PROPERTY MOLVEK_LIBRARIES molvek_${name})
  set_property(GLOBAL APPEND PROPERTY MOLVEK_UNITY_TARGETS molvek_${name} ${name}_test)
  if(tests AND MOLVEK_BUILD_TESTS)
    add_executable(${name}_test ${tests})
    target_link_libraries(${name}_test PRIVATE molvek_${name} ${P_TEST_DEPS} molvek_testutil
                          GTest::gmock GTest::gtest_main)
    target_compile_definitions(${name}_test PRIVATE
                               MOLVEK_TESTDATA_DIR="${CMAKE_CURRENT_SOURCE_DIR}/testdata"
                               MOLVEK_SOURCE_DIR="${PROJECT_SOURCE_DIR}")
    gtest_discover_tests(${name}_test DISCOVERY_MODE PRE_TEST
                         PROPERTIES ENVIRONMENT "MOLVEK_BUILD_DIR=${PROJECT_BINARY_DIR}")
  endif()
endfunction()

# molvek_fuzz_target(<name> SOURCE <file> [DEPS libs...] [CORPUS dir] [RUNS n])
#
# A fuzz target written against the libFuzzer entry point, linked with the project's mutation
# driver and run by CTest for a bounded number of inputs under the sanitizers.
function(molvek_fuzz_target name)
  cmake_parse_arguments(F "" "SOURCE;CORPUS;RUNS" "DEPS" ${ARGN})
  if(NOT MOLVEK_BUILD_TESTS)
    return()
  endif()
  if(NOT F_RUNS)
    set(F_RUNS 20000)
  endif()
  add_executable(${name} ${F_SOURCE} ${PROJECT_SOURCE_DIR}/internal/testutil/fuzz/fuzz_driver.cc)
  target_link_libraries(${name} PRIVATE ${F_DEPS})
  set(corpus_arg)
  if(F_CORPUS)
    set(corpus_arg ${F_CORPUS})
  endif()
  add_test(NAME ${name} COMMAND ${name} -runs=${F_RUNS} ${corpus_arg})
endfunction()
