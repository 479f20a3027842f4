include(${CMAKE_CURRENT_LIST_DIR}/UnitySkips.cmake)

# _cv_unity_skips(SOURCES...) — in a unity build, the sources listed in cmake/UnitySkips.cmake are
# compiled alone (called where the target is made: source properties belong to a folder).
function(_cv_unity_skips)
  foreach(_s ${ARGN})
    get_filename_component(_abs ${_s} ABSOLUTE BASE_DIR ${CMAKE_CURRENT_SOURCE_DIR})
    file(RELATIVE_PATH _rel ${CMAKE_SOURCE_DIR} ${_abs})
    if(_rel IN_LIST CORVANE_UNITY_SKIPS)
      set_source_files_properties(${_s} PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)
    endif()
  endforeach()
endfunction()

# cv_library(NAME [DEPS targets...])
#   One static library from every .cpp in the calling folder. Headers are included from the
#   repository root: #include "platform/foundation/Value.h".
function(cv_library name)
  cmake_parse_arguments(A "" "" "DEPS" ${ARGN})
  file(GLOB _src CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  if(NOT _src)
    # A folder whose code is all in headers so far.
    add_library(${name} INTERFACE)
    target_include_directories(${name} INTERFACE ${CMAKE_SOURCE_DIR})
    target_link_libraries(${name} INTERFACE ${A_DEPS} Threads::Threads)
    return()
  endif()
  add_library(${name} STATIC ${_src})
  _cv_unity_skips(${_src})
  target_include_directories(${name} PUBLIC ${CMAKE_SOURCE_DIR})
  target_link_libraries(${name} PUBLIC ${A_DEPS} Threads::Threads)
endfunction()

# cv_test(NAME [DEPS targets...] [LABELS labels...])
#   One GoogleTest binary from every .cpp in the calling folder, registered with CTest.
function(cv_test name)
  cmake_parse_arguments(A "" "" "DEPS;LABELS" ${ARGN})
  file(GLOB _src CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  if(NOT _src)
    return()
  endif()
  if(NOT TARGET cv_test_main)
    # The main() of test programs that have none: a program with skipped tests exits with
    # SKIP_RETURN_CODE, so CTest shows it as skipped (tests/support/TestMain.h).
    add_library(cv_test_main STATIC ${CMAKE_SOURCE_DIR}/tests/support/TestMain.cpp)
    target_include_directories(cv_test_main PUBLIC ${CMAKE_SOURCE_DIR})
    target_link_libraries(cv_test_main PUBLIC GTest::gtest)
  endif()
  add_executable(${name} ${_src})
  _cv_unity_skips(${_src})
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CORVANE_TEST_OUTPUT_DIRECTORY})
  target_include_directories(${name} PRIVATE ${CMAKE_SOURCE_DIR})
  target_link_libraries(${name} PRIVATE ${A_DEPS} GTest::gtest GTest::gmock cv_test_main Threads::Threads)
  # Tests read the assembled bundle and system root; building one test target alone assembles them.
  add_dependencies(${name} corvane_bundle_resources)
  # Test code itself is built for debugging (-Og): it compiles in about half the time of -O2 and
  # keeps every variable visible; the libraries under test keep the build type's optimisation.
  target_compile_options(${name} PRIVATE $<$<CONFIG:RelWithDebInfo,Release,MinSizeRel>:-Og>)
  add_test(NAME ${name} COMMAND ${name} WORKING_DIRECTORY ${CMAKE_BINARY_DIR})
  math(EXPR _timeout "600 * ${CORVANE_TEST_TIME_SCALE}")
  set_tests_properties(${name} PROPERTIES TIMEOUT ${_timeout} SKIP_RETURN_CODE 77 ENVIRONMENT "CORVANE_SOURCE_DIR=${CMAKE_SOURCE_DIR};CORVANE_BINARY_DIR=${CMAKE_BINARY_DIR}")
  if(A_LABELS)
    set_tests_properties(${name} PROPERTIES LABELS "${A_LABELS}")
  endif()
endfunction()

# cv_program(NAME SOURCES... [DEPS targets...]) — a program in build/bin.
function(cv_program name)
  cmake_parse_arguments(A "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${A_SOURCES})
  _cv_unity_skips(${A_SOURCES})
  target_include_directories(${name} PRIVATE ${CMAKE_SOURCE_DIR})
  target_link_libraries(${name} PRIVATE ${A_DEPS} Threads::Threads)
endfunction()

# cv_benchmark(NAME [DEPS targets...]) — a Google Benchmark binary in build/bench, not run by CTest.
function(cv_benchmark name)
  cmake_parse_arguments(A "" "" "SOURCES;DEPS" ${ARGN})
  if(NOT A_SOURCES)
    file(GLOB A_SOURCES CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  endif()
  add_executable(${name} ${A_SOURCES})
  _cv_unity_skips(${A_SOURCES})
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/bench)
  target_include_directories(${name} PRIVATE ${CMAKE_SOURCE_DIR})
  target_link_libraries(${name} PRIVATE ${A_DEPS} benchmark::benchmark benchmark::benchmark_main Threads::Threads)
endfunction()
