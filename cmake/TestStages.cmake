# add_suite_test(NAME
#                SOURCES file... [LIBS target...] [DEFINITIONS def...]
#                  [ONE_TEST TESTNAME]
#              | [PREFIX text] [FILTER pattern]      (NAME built before)
#              | COMMAND program [arg...]
#                [STAGES stage...] [LABELS label...] [NEEDS target...]
#                [TIMEOUT seconds] [COST seconds] [ENVIRONMENT NAME=value...]
#                [TSAN_SUPPRESSIONS file] [DISCOVERY_TIMEOUT seconds]
#                [COSTS testname seconds...])
#
# Adds a test to the suite: every test is added by one call of this, in
# the CMakeLists.txt of the folder whose code it tests. Without TESTS it
# adds nothing, so neither the packages nor make demo build or need it.
#
# What runs:
# - SOURCES: NAME is a GoogleTest executable made of the files, linked
#   with LIBS and GoogleTest's main and compiled with DEFINITIONS. Each of
#   its test cases is a test (gtest_discover_tests), named as GoogleTest
#   names it after PREFIX; FILTER (a --gtest_filter pattern) picks some.
#   With ONE_TEST the executable runs once instead, as the test TESTNAME.
# - Neither SOURCES nor COMMAND: the cases of the executable NAME, made
#   by an earlier call, once more (another PREFIX, FILTER, ENVIRONMENT).
# - COMMAND: NAME is one test that runs the command (a script, a program;
#   a target's name stands for its file).
#
# Where it runs, STAGES (scripts/test-stages): "normal", the build every
# test runs in, always; "asan", AddressSanitizer and UndefinedBehavior-
# Sanitizer; "tsan", ThreadSanitizer, for tests of concurrent code. The
# default is "normal asan". The stages select by label: "concurrent" is
# run under TSan, "no-sanitizer" is left out of the ASan stage. LABELS
# adds labels of other kinds ("large").
#
# NEEDS: the programs the test starts, built before it. The TSan tree
# builds only what its tests need (the target concurrent_tests): a test
# of that stage brings its executable and NEEDS there.
#
# TIMEOUT, COST (ctest starts the costliest first) and ENVIRONMENT hold
# for every test of the call; COSTS gives single discovered tests a cost
# of their own. TSAN_SUPPRESSIONS: ThreadSanitizer's suppressions for
# what the test runs, in the TSan tree.
#
#   add_suite_test(pagehost_support_tests
#     SOURCES tests/NotificationCenterTest.cc
#     LIBS pagehost_support
#     STAGES normal asan tsan TIMEOUT 60)
#   add_suite_test(ManpagesTest
#     COMMAND ${CMAKE_CURRENT_SOURCE_DIR}/tests/manpages_test.sh ...)
function(add_suite_test name)
  if(NOT TESTS)
    return()
  endif()
  cmake_parse_arguments(PARSE_ARGV 1 T ""
    "ONE_TEST;PREFIX;FILTER;TIMEOUT;COST;TSAN_SUPPRESSIONS;DISCOVERY_TIMEOUT"
    "SOURCES;LIBS;DEFINITIONS;COMMAND;STAGES;LABELS;NEEDS;ENVIRONMENT;COSTS")
  if(T_UNPARSED_ARGUMENTS)
    message(FATAL_ERROR "add_suite_test(${name}): what is "
                        "\"${T_UNPARSED_ARGUMENTS}\"?")
  endif()
  if(T_SOURCES AND T_COMMAND)
    message(FATAL_ERROR "add_suite_test(${name}): SOURCES or COMMAND, "
                        "not both")
  endif()

  if(NOT T_STAGES)
    set(T_STAGES normal asan)
  endif()
  foreach(stage ${T_STAGES})
    if(NOT stage MATCHES "^(normal|asan|tsan)$")
      message(FATAL_ERROR "add_suite_test(${name}): no stage \"${stage}\" "
                          "(normal, asan, tsan)")
    endif()
  endforeach()
  if(NOT "normal" IN_LIST T_STAGES)
    message(FATAL_ERROR "add_suite_test(${name}): the normal stage runs "
                        "every test")
  endif()
  set(labels ${T_LABELS})
  if("tsan" IN_LIST T_STAGES)
    list(APPEND labels concurrent)
  endif()
  if(NOT "asan" IN_LIST T_STAGES)
    list(APPEND labels no-sanitizer)
  endif()

  set(environment ${T_ENVIRONMENT})
  if(T_TSAN_SUPPRESSIONS AND SANITIZE STREQUAL "thread")
    list(APPEND environment
      "TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1:suppressions=${T_TSAN_SUPPRESSIONS}")
  endif()
  set(timeout ${T_TIMEOUT})
  set(cost ${T_COST})
  # The properties every test of the call gets; each one's value is in the
  # variable of its name in lower case (a list, for LABELS and
  # ENVIRONMENT).
  set(property_names "")
  foreach(property LABELS TIMEOUT COST ENVIRONMENT)
    string(TOLOWER ${property} variable)
    if(NOT "${${variable}}" STREQUAL "")
      list(APPEND property_names ${property})
    endif()
  endforeach()

  if(T_SOURCES)
    add_executable(${name} ${T_SOURCES})
    target_link_libraries(${name} PRIVATE ${T_LIBS} GTest::gtest_main)
    if(T_DEFINITIONS)
      target_compile_definitions(${name} PRIVATE ${T_DEFINITIONS})
    endif()
  endif()
  if(T_NEEDS AND TARGET ${name})
    add_dependencies(${name} ${T_NEEDS})
  endif()
  if("tsan" IN_LIST T_STAGES)
    if(NOT T_COMMAND)
      add_dependencies(concurrent_tests ${name})
    endif()
    if(T_NEEDS)
      add_dependencies(concurrent_tests ${T_NEEDS})
    endif()
  endif()

  if(T_COMMAND OR T_ONE_TEST)
    set(test ${name})
    set(command ${T_COMMAND})
    if(T_ONE_TEST)
      set(test ${T_ONE_TEST})
      set(command ${name})
    endif()
    add_test(NAME ${test} COMMAND ${command})
    foreach(property ${property_names})
      string(TOLOWER ${property} variable)
      set_tests_properties(${test} PROPERTIES ${property} "${${variable}}")
    endforeach()
    return()
  endif()

  # The tests of an executable exist once it is built, when
  # gtest_discover_tests has listed them in a file that ctest reads.
  # Their properties are set by a file read after that one, over the
  # list it names: a property with a list for its value (two labels)
  # does not pass through gtest_discover_tests' PROPERTIES.
  if(NOT TARGET ${name})
    message(FATAL_ERROR "add_suite_test(${name}): no executable ${name}; "
                        "SOURCES makes one, COMMAND runs something else")
  endif()
  get_property(calls TARGET ${name} PROPERTY SUITE_TEST_CALLS)
  math(EXPR calls "${calls} + 1")
  set_property(TARGET ${name} PROPERTY SUITE_TEST_CALLS ${calls})
  set(list_name "${name}_${calls}_TESTS")
  set(discovery TEST_LIST ${list_name})
  foreach(option PREFIX FILTER DISCOVERY_TIMEOUT)
    if(DEFINED T_${option})
      set(keyword ${option})
      if(NOT option STREQUAL "DISCOVERY_TIMEOUT")
        set(keyword TEST_${option})
      endif()
      list(APPEND discovery ${keyword} ${T_${option}})
    endif()
  endforeach()
  gtest_discover_tests(${name} ${discovery})

  set(lines "")
  if(property_names)
    set(values "")
    foreach(property ${property_names})
      string(TOLOWER ${property} variable)
      string(APPEND values " ${property} [==[${${variable}}]==]")
    endforeach()
    string(APPEND lines "foreach(test IN LISTS ${list_name})\n"
                        "  set_tests_properties(\"\${test}\" PROPERTIES${values})\n"
                        "endforeach()\n")
  endif()
  while(T_COSTS)
    list(POP_FRONT T_COSTS test seconds)
    string(APPEND lines
           "set_tests_properties([==[${test}]==] PROPERTIES COST ${seconds})\n")
  endwhile()
  if(lines)
    set(file "${CMAKE_CURRENT_BINARY_DIR}/${name}_${calls}_properties.cmake")
    file(WRITE ${file} "${lines}")
    set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${file})
  endif()
endfunction()

# The ThreadSanitizer stage runs the tests labelled concurrent alone, so it
# builds only their executables and the programs they start
# (add_suite_test adds each one here).
#   cmake --build <tree> --target concurrent_tests
add_custom_target(concurrent_tests)

if(NOT TESTS)
  return()
endif()
find_package(GTest REQUIRED)
include(GoogleTest)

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
