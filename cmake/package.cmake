# molvek_package(<name> [DEPS libs...] [TEST_DEPS libs...])
#
# One static library molvek_<name> from the folder's *.cc files and, when the folder has
# *_test.cc files, one GoogleTest binary <name>_test registered with CTest. Sources are
# globbed so that adding a file needs no edit here.
function(molvek_package name)
  cmake_parse_arguments(P "" "" "DEPS;TEST_DEPS" ${ARGN})
  file(GLOB srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cc)
  list(FILTER srcs EXCLUDE REGEX "_test\\.cc$")
  list(FILTER srcs EXCLUDE REGEX "_fuzz\\.cc$")
  file(GLOB tests CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*_test.cc)
  add_library(molvek_${name} STATIC ${srcs})
  target_link_libraries(molvek_${name} PUBLIC ${P_DEPS})
  if(tests AND MOLVEK_BUILD_TESTS)
    add_executable(${name}_test ${tests})
    target_link_libraries(${name}_test PRIVATE molvek_${name} ${P_TEST_DEPS} molvek_testutil
                          GTest::gmock GTest::gtest_main)
    target_compile_definitions(${name}_test PRIVATE
                               MOLVEK_TESTDATA_DIR="${CMAKE_CURRENT_SOURCE_DIR}/testdata")
    gtest_discover_tests(${name}_test DISCOVERY_MODE PRE_TEST
                         PROPERTIES ENVIRONMENT "MOLVEK_BUILD_DIR=${PROJECT_BINARY_DIR}")
  endif()
endfunction()
