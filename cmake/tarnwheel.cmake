# Helpers shared by every folder of the build.

# tarnwheel_coroutine_code(<target>): the target's sources use coroutines; applies the
# compile options such code needs in this configuration (see TARNWHEEL_CORO_OPTIONS).
function(tarnwheel_coroutine_code target)
  if(TARNWHEEL_CORO_OPTIONS)
    target_compile_options(${target} PRIVATE ${TARNWHEEL_CORO_OPTIONS})
  endif()
endfunction()

# tarnwheel_add_tests(DIR <dir> LIBS <libs...> [E2E <programs...>] [BROWSER <programs...>])
# Every <dir>/*_test.cpp becomes one test program linked with GoogleTest's main, the shared
# test support and LIBS; its cases are registered with CTest one by one. Each case carries
# the label of its program: `e2e` for the programs named in E2E (they run built programs
# end to end), `browser` for those in BROWSER, `unit` for the rest. Unit test programs are
# what the target tarnwheel_unit_tests builds (scripts/test --quick).
function(tarnwheel_add_tests)
  cmake_parse_arguments(ARG "" "DIR" "LIBS;E2E;BROWSER" ${ARGN})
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
    if(name IN_LIST ARG_E2E)
      set(label e2e)
    elseif(name IN_LIST ARG_BROWSER)
      set(label browser)
    else()
      set(label unit)
      add_dependencies(tarnwheel_unit_tests ${name})
    endif()
    gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 30
      PROPERTIES TIMEOUT 300 LABELS ${label})
  endforeach()
endfunction()
