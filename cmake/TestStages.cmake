# test_costs(NAME SECONDS [NAME SECONDS ...])
#
# The rough time of the directory's tests that take long. ctest -j starts
# the costliest first, so that a test which mostly waits (a timeout, a
# child process, a large file) runs beside the short ones instead of after
# them; ctest refines the figures from the second run on.
#
# Tests found by gtest_discover_tests exist only when ctest reads the
# directory: their costs go to a file that ctest reads after the
# discovered tests (call this after gtest_discover_tests). Tests added with
# add_test take a COST property directly.
function(test_costs)
  set(lines "")
  while(ARGN)
    list(POP_FRONT ARGN name seconds)
    string(APPEND lines
           "set_tests_properties([==[${name}]==] PROPERTIES COST ${seconds})\n")
  endwhile()
  set(file ${CMAKE_CURRENT_BINARY_DIR}/test_costs.cmake)
  file(WRITE ${file} "${lines}")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${file})
endfunction()

# The ThreadSanitizer stage runs the tests labelled concurrent alone, so it
# builds only their executables: each one is added here where its tests
# are labelled (the programs those tests start come along as dependencies).
#   cmake --build <tree> --target concurrent_tests
add_custom_target(concurrent_tests)

# The tests' own code (their executables, and the support libraries that
# link GoogleTest) is compiled at -O1: half the compile time of -O2, and
# what they check, the product's libraries, is compiled as the build type
# says. Under ASan+UBSan it is compiled at -O0: their instrumentation makes
# optimising it dear, and what the tests' code does is small (the bulk data
# they write comes from base's test-support library, which is compiled as
# the product is).
# GoogleTest and the standard headers most tests include are parsed once
# per tree: every test executable reuses the precompiled header of
# test_headers. configure_test_targets is called once all targets exist.
# ccache caches a compile that uses a precompiled header only when told
# that the header's macros and any time in it may be taken as they were
# (the product's code, without one, keeps ccache's default: a source that
# reads the time of its compile is compiled each time).
if(SANITIZE STREQUAL "address")
  set(test_code_options $<$<NOT:$<CONFIG:Debug>>:-O0>)
else()
  set(test_code_options $<$<NOT:$<CONFIG:Debug>>:-O1>)
endif()

if(CMAKE_CXX_COMPILER_LAUNCHER)
  set(test_code_launcher env CCACHE_SLOPPINESS=pch_defines,time_macros
                         ${CMAKE_CXX_COMPILER_LAUNCHER})
endif()

add_library(test_headers OBJECT ${CMAKE_CURRENT_LIST_DIR}/TestHeaders.cc)
set_target_properties(test_headers PROPERTIES
                      CXX_COMPILER_LAUNCHER "${test_code_launcher}")
target_link_libraries(test_headers PRIVATE GTest::gtest)
target_compile_options(test_headers PRIVATE ${test_code_options})
target_precompile_headers(test_headers PRIVATE
  <gtest/gtest.h> <atomic> <chrono> <functional> <memory> <optional>
  <string> <thread> <vector>)

function(configure_test_targets dir)
  get_property(targets DIRECTORY ${dir} PROPERTY BUILDSYSTEM_TARGETS)
  foreach(target ${targets})
    get_target_property(type ${target} TYPE)
    get_target_property(libraries ${target} LINK_LIBRARIES)
    if(NOT libraries MATCHES "GTest::" OR target STREQUAL "test_headers")
      continue()
    endif()
    set_target_properties(${target} PROPERTIES
                          CXX_COMPILER_LAUNCHER "${test_code_launcher}")
    if(type STREQUAL "EXECUTABLE")
      target_compile_options(${target} PRIVATE ${test_code_options})
      target_precompile_headers(${target} REUSE_FROM test_headers)
    elseif(type STREQUAL "STATIC_LIBRARY")
      target_compile_options(${target} PRIVATE ${test_code_options})
    endif()
  endforeach()
  get_property(subdirs DIRECTORY ${dir} PROPERTY SUBDIRECTORIES)
  foreach(subdir ${subdirs})
    configure_test_targets(${subdir})
  endforeach()
endfunction()
