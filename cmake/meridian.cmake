# Project-wide warning and sanitizer flags, applied through one interface target so that
# third-party code found by find_package is not compiled with them.
add_library(meridian_flags INTERFACE)
target_compile_options(meridian_flags INTERFACE -Wall -Wextra)
target_include_directories(meridian_flags INTERFACE ${PROJECT_SOURCE_DIR} ${PROJECT_BINARY_DIR}/gen)
if(MERIDIAN_FUZZ)
  # Everything the fuzz targets link is instrumented for coverage and checked by ASan.
  target_compile_options(meridian_flags INTERFACE -fsanitize=fuzzer-no-link,address -fno-omit-frame-pointer)
  target_link_options(meridian_flags INTERFACE -fsanitize=address)
  add_custom_target(fuzz)
elseif(MERIDIAN_SANITIZE)
  target_compile_options(meridian_flags INTERFACE -fsanitize=address,undefined -fno-omit-frame-pointer
                                                  -fno-sanitize-recover=undefined)
  target_link_options(meridian_flags INTERFACE -fsanitize=address,undefined)
endif()

# A warning in the project's own sources stops every build the developers and CI make: Debug,
# with or without sanitizers, and the fuzz build. Only the optimised builds keep them as warnings,
# since a user building a release with a newer compiler should not be stopped by its new findings.
option(MERIDIAN_WERROR "Stop the Debug and fuzz builds on a warning" ON)
if(MERIDIAN_WERROR)
  target_compile_options(meridian_flags INTERFACE $<$<OR:$<CONFIG:Debug>,$<BOOL:${MERIDIAN_FUZZ}>>:-Werror>)
endif()

# GCC 12 reports, from its own standard-library headers inlined into optimised code, warnings
# that are known false positives of that compiler: std::optional and std::variant members read
# as uninitialised, and memcpy/memcmp bounds of impossible lengths (over 2^63 bytes) in string and
# algorithm code, and atomic reference counts of shared_ptr read "outside array bounds" of a
# zero-length array once an error's destructor is inlined into a caller that cannot reach it.
# They hide real warnings in a Release build's output, so optimised GCC 12 builds leave these
# out; the unoptimised build, where they do not arise, keeps every warning.
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND CMAKE_CXX_COMPILER_VERSION VERSION_LESS 13)
  set(_gcc12_false_positives -Wno-maybe-uninitialized -Wno-restrict -Wno-stringop-overread -Wno-free-nonheap-object
                             -Wno-array-bounds -Wno-stringop-overflow)
  target_compile_options(meridian_flags INTERFACE "$<$<NOT:$<CONFIG:Debug>>:${_gcc12_false_positives}>")
endif()

# Thin archives: a library's archive lists its objects instead of copying them, which keeps a
# sanitizer build's footprint on disk a gigabyte smaller; every program links them the same.
foreach(lang C CXX)
  set(CMAKE_${lang}_ARCHIVE_CREATE "<CMAKE_AR> qcT <TARGET> <LINK_FLAGS> <OBJECTS>")
  set(CMAKE_${lang}_ARCHIVE_APPEND "<CMAKE_AR> qT <TARGET> <LINK_FLAGS> <OBJECTS>")
endforeach()

# lld links the many test programs in a fraction of the time of the default linker.
include(CheckLinkerFlag)
check_linker_flag(CXX -fuse-ld=lld MERIDIAN_HAVE_LLD)
if(MERIDIAN_HAVE_LLD)
  target_link_options(meridian_flags INTERFACE -fuse-ld=lld)
endif()

# The calling folder's hand-written sources: library sources (every *.cpp but *_test.cpp
# and *_fuzz.cpp), test sources (*_test.cpp) and fuzz programs (*_fuzz.cpp).
function(meridian_folder_sources srcs_var tests_var fuzz_var)
  file(GLOB _all CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  set(_srcs)
  set(_tests)
  set(_fuzz)
  foreach(f IN LISTS _all)
    if(f MATCHES "_test\\.cpp$")
      list(APPEND _tests ${f})
    elseif(f MATCHES "_fuzz\\.cpp$")
      list(APPEND _fuzz ${f})
    else()
      list(APPEND _srcs ${f})
    endif()
  endforeach()
  set(${srcs_var} ${_srcs} PARENT_SCOPE)
  set(${tests_var} ${_tests} PARENT_SCOPE)
  set(${fuzz_var} ${_fuzz} PARENT_SCOPE)
endfunction()

# Test sources share most of their headers (GoogleTest, the library under test, Boost), so a
# test binary compiles them a few to one translation unit: each header is parsed once per batch
# instead of once per file. File-local helpers therefore need names distinct within a folder.
set(MERIDIAN_TEST_UNITY_BATCH 8 CACHE STRING "Test sources compiled together in one unity translation unit")
function(meridian_unity_tests target)
  set_target_properties(${target} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE ${MERIDIAN_TEST_UNITY_BATCH})
endfunction()

# The test build (scripts/test) does the same for the libraries: it builds everything once,
# so it pays to parse the shared headers once per batch. A development build keeps one object
# per library source, so that an edit recompiles that file only; every source therefore still
# includes what it uses, and file-local names stay distinct within a library.
option(MERIDIAN_UNITY_LIBRARIES "Compile library sources a few to one translation unit (the test build)" OFF)
set(MERIDIAN_LIBRARY_UNITY_BATCH 8 CACHE STRING "Library sources compiled together with MERIDIAN_UNITY_LIBRARIES")
function(meridian_unity_library target)
  if(MERIDIAN_UNITY_LIBRARIES)
    set_target_properties(${target} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE ${MERIDIAN_LIBRARY_UNITY_BATCH})
    # In a batch every source is an included file, so GCC takes a class that a source defines
    # around its anonymous-namespace helpers (a pimpl's state) for one a header shares among
    # translation units. It is in one translation unit still; the one-object-per-source build
    # keeps the warning for the headers it is meant for.
    if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
      target_compile_options(${target} PRIVATE -Wno-subobject-linkage)
    endif()
  endif()
endfunction()

# meridian_test_suites(<target> [PROPERTIES <CTest properties...>])
#
# One CTest test per GoogleTest suite of the test program <target>, named "<target>:<suite>",
# which runs the suite's cases in one process. A start of a sanitizer-built program costs about
# half a second of processor time (registering its globals, the leak check at exit), so a
# process per case spent nearly half of the test run's processor time on starts. The suites are
# listed when CTest runs, not at build time, and each writes a GoogleTest XML report under
# test-results/ from which scripts/test counts the cases.
set(_meridian_suites_script ${CMAKE_CURRENT_LIST_DIR}/test_suites_list.cmake)
function(meridian_test_suites target)
  cmake_parse_arguments(ARG "" "" "PROPERTIES" ${ARGN})
  set(_base ${CMAKE_CURRENT_BINARY_DIR}/${target})
  set(_list ${_base}_suites.cmake)
  string(CONCAT _content
    "if(EXISTS [==[$<TARGET_FILE:${target}>]==])\n"
    "  if(NOT EXISTS [==[${_list}]==] OR NOT [==[${_list}]==] IS_NEWER_THAN [==[$<TARGET_FILE:${target}>]==]\n"
    "     OR NOT [==[${_list}]==] IS_NEWER_THAN \"\${CMAKE_CURRENT_LIST_FILE}\")\n"
    "    set(PROGRAM [==[$<TARGET_FILE:${target}>]==])\n"
    "    set(NAME [==[${target}]==])\n"
    "    set(WORKING_DIR [==[${CMAKE_CURRENT_BINARY_DIR}]==])\n"
    "    set(RESULTS_DIR [==[${PROJECT_BINARY_DIR}/test-results]==])\n"
    "    set(PROPERTIES [==[${ARG_PROPERTIES}]==])\n"
    "    set(OUT [==[${_list}]==])\n"
    "    set(MANIFEST [==[${_base}_suites.txt]==])\n"
    "    include([==[${_meridian_suites_script}]==])\n"
    "  endif()\n"
    "  include([==[${_list}]==])\n"
    "else()\n"
    "  add_test([==[${target}_NOT_BUILT]==] [==[${target}_NOT_BUILT]==])\n"
    "endif()\n")
  file(GENERATE OUTPUT ${_base}_include.cmake CONTENT "${_content}")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${_base}_include.cmake)
endfunction()

# The test binary <name>_test of a folder's test sources; CTest lists its GoogleTest suites
# when tests run (not at build time, which keeps the build fast). With MERIDIAN_FUZZ
# (clang only) each <x>_fuzz.cpp becomes the libFuzzer program fuzz/<name>_<x>_fuzz, built
# by the target "fuzz", instead.
function(meridian_test_programs name tests fuzz)
  if(MERIDIAN_FUZZ)
    foreach(f IN LISTS fuzz)
      get_filename_component(_we ${f} NAME_WE)
      add_executable(${name}_${_we} EXCLUDE_FROM_ALL ${f})
      target_link_libraries(${name}_${_we} PRIVATE ${name})
      target_link_options(${name}_${_we} PRIVATE -fsanitize=fuzzer,address)
      set_target_properties(${name}_${_we} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${PROJECT_BINARY_DIR}/fuzz)
      add_dependencies(fuzz ${name}_${_we})
    endforeach()
  endif()
  if(NOT tests OR NOT MERIDIAN_BUILD_TESTS)
    return()
  endif()
  add_executable(${name}_test ${tests})
  target_link_libraries(${name}_test PRIVATE ${name} ${ARGN} meridian_flags meridian_testing GTest::gmock_main)
  meridian_unity_tests(${name}_test)
  meridian_test_suites(${name}_test PROPERTIES LABELS ${name})
endfunction()

# meridian_library(<name> [DEPS <targets...>] [TEST_DEPS <targets...>] [SOURCES <extra...>])
#
# One library per folder, of the folder's sources, with its test binary and fuzz programs.
function(meridian_library name)
  cmake_parse_arguments(ARG "" "" "DEPS;TEST_DEPS;SOURCES" ${ARGN})
  meridian_folder_sources(_srcs _tests _fuzz)
  list(APPEND _srcs ${ARG_SOURCES})
  if(_srcs)
    add_library(${name} STATIC ${_srcs})
    target_link_libraries(${name} PUBLIC meridian_flags ${ARG_DEPS})
    meridian_unity_library(${name})
  else()
    add_library(${name} INTERFACE)
    target_link_libraries(${name} INTERFACE meridian_flags ${ARG_DEPS})
  endif()
  meridian_test_programs(${name} "${_tests}" "${_fuzz}" ${ARG_TEST_DEPS})
endfunction()

# Adds every child folder of the calling folder that has a CMakeLists.txt, so a new folder
# needs no edit of its parent.
function(meridian_subdirectories)
  file(GLOB _children LIST_DIRECTORIES true CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*)
  list(SORT _children)
  foreach(d IN LISTS _children)
    if(IS_DIRECTORY ${d} AND EXISTS ${d}/CMakeLists.txt)
      add_subdirectory(${d})
    endif()
  endforeach()
endfunction()
