# Sanitizer stage: fuzz targets and sanitized unit tests, built with clang apart
# from the main build (which uses g++) and run as CTest tests.
#
#   vexo_fuzz_target(<name> SOURCE <file> LIBRARY <project library>)
#     A libFuzzer target that exercises <project library>. Its seed corpus is the
#     folder "seeds" beside <file> (kept in the repository, made by
#     scripts/make_fuzz_seeds.py). The test <name> fuzzes for VEXO_FUZZ_SECONDS
#     under AddressSanitizer and UndefinedBehaviorSanitizer; a crash, a sanitizer
#     report, a leak or a slow input fails it.
#   vexo_sanitized_tests(<project library>)
#     The unit tests of the library, run as the test <library>_asan against the
#     instrumented libraries.
#   vexo_tsan_tests(<project library> SOURCES <test files> [FILTER <gtest filter>])
#     Those test files of the library (the ones that run code from several
#     threads), built once more with ThreadSanitizer against ThreadSanitizer
#     builds of the libraries they need (ThreadSanitizer cannot share a build
#     with AddressSanitizer) and run as the test <library>_tsan; a data race
#     fails it. Only the named files are built and only the filtered tests run,
#     to keep the stage short.
#
# Both are registered from the folders; vexo_sanitize_stage(), called once at
# the end of the top-level CMakeLists.txt, writes what they asked for into
# <build>/sanitize/stage.cmake and adds the test "sanitize_build" which builds
# cmake/sanitize (every project library the targets need, instrumented once,
# shared by all of them) and which the other tests of the stage require.
# Without clang or its libFuzzer runtime the stage is skipped, except under CI
# (CI=true), where it fails: scripts/setup.sh installs both.

set(VEXO_FUZZ_SECONDS 20 CACHE STRING "Seconds each fuzz target runs in the tests")

function(vexo_fuzz_target name)
  cmake_parse_arguments(ARG "" "SOURCE;LIBRARY" "" ${ARGN})
  if(NOT ARG_SOURCE OR NOT ARG_LIBRARY)
    message(FATAL_ERROR "vexo_fuzz_target(${name}): SOURCE and LIBRARY are required")
  endif()
  get_filename_component(source ${ARG_SOURCE} ABSOLUTE)
  get_filename_component(seeds ${source} DIRECTORY)
  set_property(GLOBAL APPEND PROPERTY VEXO_FUZZ_TARGETS ${name})
  set_property(GLOBAL PROPERTY VEXO_FUZZ_${name}_SOURCE ${source})
  set_property(GLOBAL PROPERTY VEXO_FUZZ_${name}_LIBRARY ${ARG_LIBRARY})
  set_property(GLOBAL PROPERTY VEXO_FUZZ_${name}_SEEDS ${seeds}/seeds)
endfunction()

function(vexo_sanitized_tests library)
  set_property(GLOBAL APPEND PROPERTY VEXO_SANITIZED_TESTS ${library})
endfunction()

function(vexo_tsan_tests library)
  cmake_parse_arguments(ARG "" "FILTER" "SOURCES" ${ARGN})
  if(NOT ARG_SOURCES)
    message(FATAL_ERROR "vexo_tsan_tests(${library}): SOURCES is required")
  endif()
  list(TRANSFORM ARG_SOURCES PREPEND ${CMAKE_CURRENT_SOURCE_DIR}/)
  set_property(GLOBAL APPEND PROPERTY VEXO_TSAN_TESTS ${library})
  set_property(GLOBAL PROPERTY VEXO_TSAN_${library}_SOURCES ${ARG_SOURCES})
  set_property(GLOBAL PROPERTY VEXO_TSAN_${library}_FILTER "${ARG_FILTER}")
endfunction()

# The project libraries <lib> uses, itself included, dependencies first. The
# header-only test layers (testkit/<layer>) are passed through: only what they
# link is listed.
function(_vexo_dependency_closure lib out)
  set(result "")
  vexo_declared_deps(${lib} deps)
  foreach(dep ${deps})
    _vexo_dependency_closure(${dep} sub)
    list(APPEND result ${sub})
  endforeach()
  get_target_property(type ${lib} TYPE)
  if(NOT type STREQUAL "INTERFACE_LIBRARY")
    list(APPEND result ${lib})
  endif()
  list(REMOVE_DUPLICATES result)
  set(${out} ${result} PARENT_SCOPE)
endfunction()

# The project libraries the targets use, themselves included, without test programs.
function(_vexo_libraries_of out)
  set(libs "")
  foreach(target ${ARGN})
    _vexo_dependency_closure(${target} closure)
    list(APPEND libs ${closure})
  endforeach()
  list(FILTER libs EXCLUDE REGEX "_test$")
  list(REMOVE_DUPLICATES libs)
  set(${out} ${libs} PARENT_SCOPE)
endfunction()

# The sources of <dir> (absolute paths) that its unity build leaves out.
function(_vexo_unity_skipped dir srcs out)
  set(skipped "")
  foreach(src ${srcs})
    get_source_file_property(skip ${src} DIRECTORY ${dir} SKIP_UNITY_BUILD_INCLUSION)
    if(skip)
      get_filename_component(src ${src} ABSOLUTE BASE_DIR ${dir})
      list(APPEND skipped ${src})
    endif()
  endforeach()
  set(${out} ${skipped} PARENT_SCOPE)
endfunction()

function(vexo_sanitize_stage)
  get_property(fuzzers GLOBAL PROPERTY VEXO_FUZZ_TARGETS)
  get_property(tested GLOBAL PROPERTY VEXO_SANITIZED_TESTS)
  get_property(threaded GLOBAL PROPERTY VEXO_TSAN_TESTS)
  if(NOT VEXO_TESTS OR (NOT fuzzers AND NOT tested AND NOT threaded))
    return()
  endif()
  set(stage ${PROJECT_BINARY_DIR}/sanitize)

  # Which libraries to instrument, with their sources, dependencies and definitions.
  set(roots "")
  foreach(name ${fuzzers})
    get_property(lib GLOBAL PROPERTY VEXO_FUZZ_${name}_LIBRARY)
    list(APPEND roots ${lib})
  endforeach()
  list(TRANSFORM tested APPEND _test OUTPUT_VARIABLE testTargets)
  _vexo_libraries_of(libs ${roots} ${testTargets})
  # The ThreadSanitizer builds: the libraries the threaded tests need.
  list(TRANSFORM threaded APPEND _test OUTPUT_VARIABLE threadedTargets)
  _vexo_libraries_of(tsanLibs ${threadedTargets})
  set(allLibs ${libs} ${tsanLibs})
  list(REMOVE_DUPLICATES allLibs)

  set(text "# Written by cmake/VexoSanitize.cmake; read by cmake/sanitize/CMakeLists.txt.\n")
  string(APPEND text "set(VEXO_SOURCE_DIR [==[${PROJECT_SOURCE_DIR}]==])\n")
  string(APPEND text "set(VEXO_GENERATED_DIR [==[${PROJECT_BINARY_DIR}/generated]==])\n")
  string(APPEND text "set(VEXO_LIBS ${libs})\nset(VEXO_TSAN_LIBS ${tsanLibs})\n")
  string(APPEND text "set(VEXO_FAST_BUILD ${VEXO_FAST_BUILD})\n")
  foreach(lib ${allLibs})
    get_target_property(srcs ${lib} SOURCES)
    get_target_property(dir ${lib} SOURCE_DIR)
    get_target_property(defs ${lib} COMPILE_DEFINITIONS)
    _vexo_dependency_closure(${lib} closure)
    list(REMOVE_ITEM closure ${lib})
    _vexo_unity_skipped(${dir} "${srcs}" skipped)
    list(TRANSFORM srcs PREPEND ${dir}/ REGEX "^[^/]")
    string(APPEND text "set(${lib}_SOURCES [==[${srcs}]==])\nset(${lib}_NO_UNITY [==[${skipped}]==])\n")
    string(APPEND text "set(${lib}_DEPS ${closure})\n")
    if(defs)
      string(APPEND text "set(${lib}_DEFS [==[${defs}]==])\n")
    endif()
  endforeach()
  string(APPEND text "set(VEXO_FUZZERS ${fuzzers})\n")
  foreach(name ${fuzzers})
    get_property(source GLOBAL PROPERTY VEXO_FUZZ_${name}_SOURCE)
    get_property(lib GLOBAL PROPERTY VEXO_FUZZ_${name}_LIBRARY)
    string(APPEND text "set(${name}_SOURCE [==[${source}]==])\nset(${name}_LIBRARY ${lib})\n")
  endforeach()
  string(APPEND text "set(VEXO_SANITIZED_TESTS ${tested})\n")
  foreach(lib ${tested})
    get_target_property(srcs ${lib}_test SOURCES)
    get_target_property(dir ${lib}_test SOURCE_DIR)
    get_target_property(defs ${lib}_test COMPILE_DEFINITIONS)
    _vexo_unity_skipped(${dir} "${srcs}" skipped)
    list(TRANSFORM srcs PREPEND ${dir}/ REGEX "^[^/]")
    string(APPEND text "set(${lib}_test_SOURCES [==[${srcs}]==])\nset(${lib}_test_NO_UNITY [==[${skipped}]==])\n")
    if(defs)
      string(APPEND text "set(${lib}_test_DEFS [==[${defs}]==])\n")
    endif()
  endforeach()
  string(APPEND text "set(VEXO_TSAN_TESTS ${threaded})\n")
  foreach(lib ${threaded})
    get_property(srcs GLOBAL PROPERTY VEXO_TSAN_${lib}_SOURCES)
    get_target_property(defs ${lib}_test COMPILE_DEFINITIONS)
    string(APPEND text "set(${lib}_tsan_SOURCES [==[${srcs}]==])\n")
    if(defs)
      string(APPEND text "set(${lib}_tsan_DEFS [==[${defs}]==])\n")
    endif()
  endforeach()
  file(WRITE ${stage}/stage.cmake.new "${text}")
  file(COPY_FILE ${stage}/stage.cmake.new ${stage}/stage.cmake ONLY_IF_DIFFERENT)

  set(scripts ${PROJECT_SOURCE_DIR}/cmake/sanitize)
  # The stage is the longest chain of the run (a build of its own, then the runs
  # that need it), and it is registered last: without a COST CTest would start it
  # after every other test of a first run (one with no times of an earlier run)
  # has started. Its tests get a high COST too, so each starts as soon as the
  # build is done.
  set(stageCost 100000)
  add_test(NAME sanitize_build
           COMMAND bash ${scripts}/build.sh ${scripts} ${stage} "${CMAKE_CXX_COMPILER_LAUNCHER}")
  set_tests_properties(sanitize_build PROPERTIES FIXTURES_SETUP sanitize SKIP_RETURN_CODE 77 TIMEOUT 900
                       LABELS sanitize COST ${stageCost})
  foreach(name ${fuzzers})
    get_property(seeds GLOBAL PROPERTY VEXO_FUZZ_${name}_SEEDS)
    add_test(NAME ${name}
             COMMAND bash ${scripts}/fuzz.sh ${stage} ${name} ${seeds} ${VEXO_FUZZ_SECONDS})
    set_tests_properties(${name} PROPERTIES FIXTURES_REQUIRED sanitize SKIP_RETURN_CODE 77 TIMEOUT 300
                         LABELS "sanitize;fuzz" COST ${stageCost})
  endforeach()
  foreach(lib ${tested})
    get_target_property(dir ${lib}_test BINARY_DIR)
    add_test(NAME ${lib}_asan COMMAND bash ${scripts}/unit.sh ${stage} ${lib}_test WORKING_DIRECTORY ${dir})
    set_tests_properties(${lib}_asan PROPERTIES FIXTURES_REQUIRED "sanitize;icu_probe_stubs" SKIP_RETURN_CODE 77
                         TIMEOUT 900 LABELS sanitize COST ${stageCost}
                         ENVIRONMENT "${VEXO_TEST_ENVIRONMENT}"
                         ENVIRONMENT_MODIFICATION "${VEXO_TEST_ENVIRONMENT_MODIFICATION}")
  endforeach()
  foreach(lib ${threaded})
    get_property(filter GLOBAL PROPERTY VEXO_TSAN_${lib}_FILTER)
    set(args "")
    if(filter)
      set(args "--gtest_filter=${filter}")
    endif()
    get_target_property(dir ${lib}_test BINARY_DIR)
    add_test(NAME ${lib}_tsan COMMAND bash ${scripts}/unit.sh ${stage} ${lib}_tsan_test ${args}
             WORKING_DIRECTORY ${dir})
    set_tests_properties(${lib}_tsan PROPERTIES FIXTURES_REQUIRED "sanitize;icu_probe_stubs" SKIP_RETURN_CODE 77
                         TIMEOUT 900 LABELS sanitize COST ${stageCost}
                         ENVIRONMENT "${VEXO_TEST_ENVIRONMENT}"
                         ENVIRONMENT_MODIFICATION "${VEXO_TEST_ENVIRONMENT_MODIFICATION}")
  endforeach()
endfunction()
