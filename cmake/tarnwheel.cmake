# Helpers shared by every folder of the build.

# tarnwheel_coroutine_code(<target>): the target's sources use coroutines; applies the
# compile options such code needs in this configuration (see TARNWHEEL_CORO_OPTIONS).
function(tarnwheel_coroutine_code target)
  if(TARNWHEEL_CORO_OPTIONS)
    target_compile_options(${target} PRIVATE ${TARNWHEEL_CORO_OPTIONS})
  endif()
endfunction()

# tarnwheel_add_tests(DIR <dir> LIBS <libs...>)
# Every <dir>/*_test.cpp becomes one test program linked with GoogleTest's main, the shared
# test support (tests/support) and LIBS;
# its cases are registered with CTest one by one.
function(tarnwheel_add_tests)
  cmake_parse_arguments(ARG "" "DIR" "LIBS" ${ARGN})
  if(NOT TARNWHEEL_BUILD_TESTS)
    return()
  endif()
  file(GLOB test_sources CONFIGURE_DEPENDS "${ARG_DIR}/*_test.cpp")
  foreach(src IN LISTS test_sources)
    get_filename_component(name "${src}" NAME_WE)
    add_executable(${name} "${src}")
    target_link_libraries(${name} PRIVATE ${ARG_LIBS} tarnwheel_test_support
                          GTest::gtest GTest::gmock GTest::gtest_main)
    tarnwheel_coroutine_code(${name})
    target_compile_definitions(${name} PRIVATE
      TARNWHEEL_SOURCE_DIR="${PROJECT_SOURCE_DIR}"
      TARNWHEEL_BINARY_DIR="${PROJECT_BINARY_DIR}")
    gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 30
      PROPERTIES TIMEOUT 300)
  endforeach()
endfunction()
