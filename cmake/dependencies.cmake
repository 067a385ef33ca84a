# Every library of the stack, found once for all packages.
find_package(Threads REQUIRED)
find_package(Boost 1.81.0 EXACT REQUIRED COMPONENTS json url CONFIG)
find_package(CURL REQUIRED)
find_package(OpenSSL 3 REQUIRED)
find_package(SQLite3 REQUIRED)
find_package(fmt REQUIRED)
find_package(date REQUIRED)
find_package(ZLIB REQUIRED)
find_package(LibArchive REQUIRED)
find_package(PkgConfig REQUIRED)
pkg_check_modules(RE2 REQUIRED IMPORTED_TARGET re2)
pkg_check_modules(UTF8PROC REQUIRED IMPORTED_TARGET libutf8proc)
# Zip entries read in place (names, version-made-by, attributes, CRC-checked data).
pkg_check_modules(LIBZIP REQUIRED IMPORTED_TARGET libzip)
# The benchmarks drive the test helpers' fake endpoints, so they need GoogleTest too.
if(MOLVEK_BUILD_TESTS OR MOLVEK_BUILD_BENCH)
  find_package(GTest REQUIRED)
endif()
if(MOLVEK_BUILD_BENCH)
  find_package(benchmark REQUIRED)
endif()

# libcurl, libarchive and libzip are opened by their SONAME with their first use (an idle server
# needs none of them, nor the dozens of libraries they bring): their headers and the SONAME of
# the library found here go to the one package that calls each, and nothing links them.
function(molvek_soname out library_file)
  execute_process(COMMAND ${CMAKE_OBJDUMP} -p ${library_file} OUTPUT_VARIABLE dump RESULT_VARIABLE rc ERROR_QUIET)
  string(REGEX MATCH "SONAME[ \t]+([^ \t\n]+)" matched "${dump}")
  if(NOT rc EQUAL 0 OR NOT CMAKE_MATCH_1)
    message(FATAL_ERROR "no SONAME read from ${library_file}")
  endif()
  set(${out} ${CMAKE_MATCH_1} PARENT_SCOPE)
endfunction()

get_target_property(molvek_curl_file CURL::libcurl LOCATION)
molvek_soname(MOLVEK_CURL_SONAME ${molvek_curl_file})
get_target_property(molvek_archive_file LibArchive::LibArchive LOCATION)
molvek_soname(MOLVEK_ARCHIVE_SONAME ${molvek_archive_file})
set(molvek_zip_file ${LIBZIP_LINK_LIBRARIES})
list(FILTER molvek_zip_file INCLUDE REGEX "/libzip\\.so")
molvek_soname(MOLVEK_ZIP_SONAME ${molvek_zip_file})

# molvek_load_on_first_use(<package target> <imported target> <macro> <soname>): the package
# compiles against the library's headers and is given its SONAME as <macro>, without linking it.
function(molvek_load_on_first_use target imported macro soname)
  target_include_directories(${target} PRIVATE $<TARGET_PROPERTY:${imported},INTERFACE_INCLUDE_DIRECTORIES>)
  target_compile_definitions(${target} PRIVATE ${macro}="${soname}"
                             $<TARGET_PROPERTY:${imported},INTERFACE_COMPILE_DEFINITIONS>)
endfunction()
