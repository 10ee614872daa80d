# Helpers shared by the subsystem build files.

# quellmar_sources(<var> <dir>): every .cpp directly in <dir> (not below it).
# Files are picked up by glob so that adding a source needs no edit here;
# CONFIGURE_DEPENDS makes the build notice new files.
function(quellmar_sources out dir)
  file(GLOB _files CONFIGURE_DEPENDS "${dir}/*.cpp")
  set(${out} ${_files} PARENT_SCOPE)
endfunction()

# quellmar_test(<name> DIR <dir> LIBS <libs...>): one GoogleTest executable
# from every .cpp in <dir>, registered test by test with CTest.
function(quellmar_test name)
  cmake_parse_arguments(T "" "DIR" "LIBS" ${ARGN})
  file(GLOB _files CONFIGURE_DEPENDS "${T_DIR}/*.cpp")
  if(NOT _files)
    return()
  endif()
  add_executable(${name} ${_files})
  target_link_libraries(${name} PRIVATE ${T_LIBS} GTest::gtest GTest::gmock GTest::gtest_main)
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR}/tests)
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 120)
endfunction()
