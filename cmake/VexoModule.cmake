# The environment of every test: the source folder (for the test data), the
# Nagle flag for the DICOM tools, and the folder where the test processes share
# what they make once (the database template, testkit/db/FacadeTestSupport.h).
set(VEXO_TEST_ENVIRONMENT
    "VEXO_SOURCE_DIR=${PROJECT_SOURCE_DIR};TCP_NODELAY=1;VEXO_TEST_CACHE_DIR=${PROJECT_BINARY_DIR}/test-cache")
# What every test that may open a database gets besides: the folder of empty
# files named like the ICU versions that this machine lacks, first in
# LD_LIBRARY_PATH, made by the test "icu_probe_stubs" before them (see
# testkit/db/icu-probe-stubs.sh). The embedded engine then finds its ICU libraries
# without searching the library folders for each version it tries.
set(VEXO_ICU_PROBE_STUBS ${PROJECT_BINARY_DIR}/icu-probe-stubs)
set(VEXO_TEST_ENVIRONMENT_MODIFICATION "LD_LIBRARY_PATH=path_list_prepend:${VEXO_ICU_PROBE_STUBS}")

# The COST and label of the long tests (cmake/test-costs.txt), and the TIMEOUT of
# those that carry their own, as a CTest file that sets one variable
# "vexo_cost_<test>" to "<seconds>;<label>[;<timeout>]" per test.
set(VEXO_TEST_COSTS ${PROJECT_BINARY_DIR}/test-costs.cmake)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/cmake/test-costs.txt)
file(STRINGS ${PROJECT_SOURCE_DIR}/cmake/test-costs.txt vexo_cost_lines REGEX "^[0-9]")
set(vexo_cost_text "")
foreach(line ${vexo_cost_lines})
  if(NOT line MATCHES "^([0-9]+) ([a-z-]+) ([^ ]+)( timeout=([0-9]+))?$")
    message(FATAL_ERROR "cmake/test-costs.txt: not \"<seconds> <label> <test> [timeout=<seconds>]\": ${line}")
  endif()
  set(vexo_cost_value "${CMAKE_MATCH_1};${CMAKE_MATCH_2}")
  if(CMAKE_MATCH_5)
    string(APPEND vexo_cost_value ";${CMAKE_MATCH_5}")
  endif()
  string(APPEND vexo_cost_text "set([==[vexo_cost_${CMAKE_MATCH_3}]==] [==[${vexo_cost_value}]==])\n")
endforeach()
file(WRITE ${VEXO_TEST_COSTS}.new "${vexo_cost_text}")
file(COPY_FILE ${VEXO_TEST_COSTS}.new ${VEXO_TEST_COSTS} ONLY_IF_DIFFERENT)

# Gives every test that gtest_discover_tests finds in <target> the environment
# above and the fixture it needs, from a CTest file included after the discovered
# tests: the PROPERTIES option of gtest_discover_tests cannot carry a list, so an
# ENVIRONMENT of several variables would lose all but the first. A long test gets
# its COST and label from cmake/test-costs.txt, so that CTest starts it early; an
# unlisted test whose name says it drives Chromium gets the label "browser" and a
# COST of 40. A browser test counts as two of CTest's parallel slots: Chromium's
# processes, node and the server under test keep more than one core busy, and
# eight of them started at once (as their COST makes them) starve one another
# past their page loads' time limits.
function(vexo_test_environment target)
  set(file ${CMAKE_CURRENT_BINARY_DIR}/${target}_environment.cmake)
  file(WRITE ${file} "if(${target}_TESTS)
  set_tests_properties(\${${target}_TESTS} PROPERTIES
    ENVIRONMENT [==[${VEXO_TEST_ENVIRONMENT}]==]
    ENVIRONMENT_MODIFICATION [==[${VEXO_TEST_ENVIRONMENT_MODIFICATION}]==]
    FIXTURES_REQUIRED icu_probe_stubs)
  include([==[${VEXO_TEST_COSTS}]==])
  foreach(test IN LISTS ${target}_TESTS)
    if(DEFINED \"vexo_cost_\${test}\")
      list(GET \"vexo_cost_\${test}\" 0 cost)
      list(GET \"vexo_cost_\${test}\" 1 label)
      set_tests_properties(\"\${test}\" PROPERTIES COST \${cost})
      list(LENGTH \"vexo_cost_\${test}\" fields)
      if(fields GREATER 2)
        list(GET \"vexo_cost_\${test}\" 2 timeout)
        set_tests_properties(\"\${test}\" PROPERTIES TIMEOUT \${timeout})
      endif()
      if(NOT label STREQUAL \"-\")
        set_tests_properties(\"\${test}\" PROPERTIES LABELS \${label})
      endif()
      if(label STREQUAL \"browser\")
        set_tests_properties(\"\${test}\" PROPERTIES PROCESSORS 2)
      endif()
    elseif(test MATCHES \"Chromium|Browser([A-Z]|$)\")
      set_tests_properties(\"\${test}\" PROPERTIES COST 40 LABELS browser PROCESSORS 2)
    endif()
  endforeach()
endif()
")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${file})
endfunction()

# vexo_library(<name>
#   [DEPS <project libraries this one may use>...]
#   [LIBS <external libraries>...]
#   [TEST_LIBS <extra libraries for the tests>...]
#   [TEST_DEPS <test-only project libraries (vexo_testkit_*) the tests and benchmarks use>...]
#   [NO_UNITY <files>...])
#
# Makes the library from every *.cpp in the calling folder except *_test.cpp and
# *_bench.cpp, and one test executable from the *_test.cpp beside them. Only the
# project libraries named in DEPS may be linked: CMake would silently accept a
# cycle between static libraries, so an undeclared vexo_* dependency is an error.
# The test-only libraries (testkit/) are linked only by the test and benchmark
# executables, never by the library itself.
# NO_UNITY names the sources (library or test) that are compiled on their own in
# a unity build (VEXO_FAST_BUILD), because a name of theirs at file scope, such as
# a helper in an anonymous namespace, is defined by a neighbour too.
function(vexo_library name)
  cmake_parse_arguments(ARG "" "" "DEPS;LIBS;TEST_LIBS;TEST_DEPS;EXCLUDE;NO_UNITY" ${ARGN})
  file(GLOB srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  file(GLOB tests CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*_test.cpp)
  file(GLOB benches CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*_bench.cpp)
  if(tests)
    list(REMOVE_ITEM srcs ${tests})
  endif()
  if(benches)
    list(REMOVE_ITEM srcs ${benches})
  endif()
  foreach(ex ${ARG_EXCLUDE})
    list(REMOVE_ITEM srcs ${CMAKE_CURRENT_SOURCE_DIR}/${ex})
  endforeach()
  foreach(lib ${ARG_LIBS} ${ARG_TEST_LIBS})
    if(lib MATCHES "^vexo_")
      message(FATAL_ERROR "${name}: project library ${lib} must be listed in DEPS")
    endif()
  endforeach()
  foreach(dep ${ARG_DEPS})
    if(NOT TARGET ${dep})
      message(FATAL_ERROR "${name}: dependency ${dep} is not defined yet (dependencies point down)")
    endif()
    if(dep MATCHES "^vexo_testkit")
      message(FATAL_ERROR "${name}: test-only library ${dep} belongs in TEST_DEPS")
    endif()
  endforeach()
  foreach(dep ${ARG_TEST_DEPS})
    if(NOT dep MATCHES "^vexo_testkit_")
      message(FATAL_ERROR "${name}: TEST_DEPS takes only test-only libraries (vexo_testkit_*), not ${dep}")
    endif()
  endforeach()
  if(ARG_NO_UNITY)
    set_source_files_properties(${ARG_NO_UNITY} PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)
  endif()
  add_library(${name} STATIC ${srcs})
  target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR} ${PROJECT_BINARY_DIR}/generated)
  target_link_libraries(${name} PUBLIC ${ARG_DEPS} ${ARG_LIBS} Threads::Threads)
  set_property(TARGET ${name} PROPERTY VEXO_ALLOWED_DEPS "${ARG_DEPS}")
  set_property(TARGET ${name} PROPERTY VEXO_TEST_DEPS "${ARG_TEST_DEPS}")

  if(VEXO_TESTS AND tests)
    add_executable(${name}_test ${tests})
    vexo_test_compile_options(${name}_test)
    target_link_libraries(${name}_test PRIVATE ${name} ${ARG_TEST_DEPS} ${ARG_TEST_LIBS}
                          GTest::gtest GTest::gtest_main GTest::gmock)
    if(TARGET vexo_testkit AND NOT name STREQUAL "vexo_testkit")
      target_link_libraries(${name}_test PRIVATE vexo_testkit)
    endif()
    gtest_discover_tests(${name}_test
      WORKING_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR}
      DISCOVERY_TIMEOUT 60)
    vexo_test_environment(${name}_test)
    if(VEXO_SHUFFLE_TESTS)
      # The whole program twice, in a new random order each time: a test that
      # leaves shared state behind (the environment, a global setting, a file)
      # fails here.
      add_test(NAME ${name}_shuffled COMMAND ${name}_test --gtest_shuffle --gtest_repeat=2
               WORKING_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR})
      set_tests_properties(${name}_shuffled PROPERTIES LABELS shuffle TIMEOUT 1200
        ENVIRONMENT "${VEXO_TEST_ENVIRONMENT}" ENVIRONMENT_MODIFICATION "${VEXO_TEST_ENVIRONMENT_MODIFICATION}"
        FIXTURES_REQUIRED icu_probe_stubs)
    endif()
  endif()
  if(VEXO_BENCH AND benches)
    find_package(benchmark REQUIRED)
    add_executable(${name}_bench ${benches})
    target_link_libraries(${name}_bench PRIVATE ${name} ${ARG_TEST_DEPS} benchmark::benchmark benchmark::benchmark_main)
  endif()
endfunction()

# The project libraries <target> declares: DEPS of vexo_library, or for a target
# made otherwise (testkit, a test executable) the vexo_* libraries it links.
function(vexo_declared_deps target out)
  get_target_property(deps ${target} VEXO_ALLOWED_DEPS)
  if(NOT deps)
    get_target_property(type ${target} TYPE)
    if(type STREQUAL "INTERFACE_LIBRARY")
      get_target_property(links ${target} INTERFACE_LINK_LIBRARIES)
    else()
      get_target_property(links ${target} LINK_LIBRARIES)
    endif()
    set(deps "")
    foreach(l ${links})
      if(l MATCHES "^vexo_")
        list(APPEND deps ${l})
      endif()
    endforeach()
  endif()
  set(${out} ${deps} PARENT_SCOPE)
endfunction()
