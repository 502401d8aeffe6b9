# Checks of the source tree registered as CTest tests.
#
# vexo_include_check(): the test "include_dependencies" fails when a file of a
# library includes a header of a project library that the library does not
# declare (DEPS of vexo_library; for a library made by add_library, the vexo_*
# libraries it links), and when a test includes a test-only library (testkit/<layer>)
# that its folder does not name in TEST_DEPS, and when a production file (not a
# *_test.cpp or *_bench.cpp) outside testkit/ includes test support. The map of libraries, folders,
# declared dependencies and test dependencies is written at configure time into
# the build folder; cmake/check_includes.py reads it and scans the sources.

function(_vexo_collect_targets dir out)
  get_property(targets DIRECTORY ${dir} PROPERTY BUILDSYSTEM_TARGETS)
  get_property(subdirs DIRECTORY ${dir} PROPERTY SUBDIRECTORIES)
  foreach(sub ${subdirs})
    _vexo_collect_targets(${sub} sub_targets)
    list(APPEND targets ${sub_targets})
  endforeach()
  set(${out} ${targets} PARENT_SCOPE)
endfunction()

function(vexo_include_check)
  _vexo_collect_targets(${PROJECT_SOURCE_DIR} targets)
  set(map "")
  foreach(t ${targets})
    get_target_property(type ${t} TYPE)
    if(NOT t MATCHES "^vexo_")
      continue()
    endif()
    get_target_property(dir ${t} SOURCE_DIR)
    file(RELATIVE_PATH folder ${PROJECT_SOURCE_DIR} ${dir})
    if(type STREQUAL "INTERFACE_LIBRARY" AND t MATCHES "^vexo_testkit_(.+)$")
      # A test-only layer: header-only, in testkit/<layer>.
      set(folder "${folder}/${CMAKE_MATCH_1}")
    elseif(NOT type STREQUAL "STATIC_LIBRARY")
      continue()
    endif()
    vexo_declared_deps(${t} deps)
    list(JOIN deps " " deps)
    get_target_property(test_deps ${t} VEXO_TEST_DEPS)
    if(NOT test_deps)
      set(test_deps "")
    endif()
    list(JOIN test_deps " " test_deps)
    string(APPEND map "${t} ${folder} ${deps} | ${test_deps}\n")
  endforeach()
  file(WRITE ${PROJECT_BINARY_DIR}/vexo_modules.txt "${map}")
  find_package(Python3 COMPONENTS Interpreter REQUIRED)
  add_test(NAME include_dependencies
           COMMAND ${Python3_EXECUTABLE} ${PROJECT_SOURCE_DIR}/cmake/check_includes.py ${PROJECT_SOURCE_DIR}
                   ${PROJECT_BINARY_DIR}/vexo_modules.txt)
  set_tests_properties(include_dependencies PROPERTIES LABELS check)
  # The check itself, on trees made to break it: it must fail where it should.
  add_test(NAME include_check_self_test
           COMMAND ${Python3_EXECUTABLE} ${PROJECT_SOURCE_DIR}/cmake/check_includes_test.py)
  set_tests_properties(include_check_self_test PROPERTIES LABELS check)
endfunction()
