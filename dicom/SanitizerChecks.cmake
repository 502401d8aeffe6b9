# Checks of the data model beyond the unit tests, registered as CTest tests:
#  - vexo_dicom_asan: the data model tests built a second time under
#    AddressSanitizer (the data model and its tests are instrumented; the
#    common base is linked as built);
#  - vexo_dicom_fuzz: a short libFuzzer run of the data set reader, built with
#    clang by dicom/fuzz/run_fuzz.sh, only where clang++ is installed.
if(NOT VEXO_TESTS)
  return()
endif()

file(GLOB _dm_srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
file(GLOB _dm_tests CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*_test.cpp)
file(GLOB _dm_benches CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*_bench.cpp)
list(REMOVE_ITEM _dm_srcs ${_dm_tests} ${_dm_benches})

add_executable(vexo_dicom_asan_test ${_dm_srcs} ${_dm_tests})
target_compile_options(vexo_dicom_asan_test PRIVATE -fsanitize=address -fno-omit-frame-pointer -O1 -g1)
target_link_options(vexo_dicom_asan_test PRIVATE -fsanitize=address)
target_compile_definitions(vexo_dicom_asan_test PRIVATE VEXO_VERSION="${PROJECT_VERSION}")
target_include_directories(vexo_dicom_asan_test PRIVATE ${PROJECT_SOURCE_DIR} ${PROJECT_BINARY_DIR}/generated)
target_link_libraries(vexo_dicom_asan_test PRIVATE vexo_base vexo_testkit ZLIB::ZLIB Threads::Threads
                      GTest::gtest GTest::gtest_main GTest::gmock)
add_test(NAME vexo_dicom_asan COMMAND vexo_dicom_asan_test WORKING_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR})
set_tests_properties(vexo_dicom_asan PROPERTIES TIMEOUT 900
  ENVIRONMENT "VEXO_SOURCE_DIR=${PROJECT_SOURCE_DIR};TCP_NODELAY=1;ASAN_OPTIONS=detect_leaks=1:abort_on_error=1")

find_program(VEXO_CLANGXX clang++)
if(VEXO_CLANGXX)
  add_test(NAME vexo_dicom_fuzz
    COMMAND bash ${CMAKE_CURRENT_SOURCE_DIR}/fuzz/run_fuzz.sh ${PROJECT_SOURCE_DIR}
            ${CMAKE_CURRENT_BINARY_DIR}/fuzz $<TARGET_FILE:vexo_base> 20)
  set_tests_properties(vexo_dicom_fuzz PROPERTIES TIMEOUT 900)
endif()
