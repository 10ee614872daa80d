# Helpers shared by the subsystem build files.

# quellmar_library(<folder> [DEPS <folders...>] [LIBS <libraries...>])
#
# One subsystem folder, one library `quellmar_<folder>` (shared with
# QUELLMAR_SHARED_LIBS, static otherwise) made of every .cpp below
# src/<folder> (main.cpp excepted). DEPS names the folders it builds on; each
# must already be defined, so the folders form a chain without cycles. Every
# `#include "x/..."` of the folder is checked at configure time: x must be the
# folder itself or one it depends on, directly or not. A cycle or an
# undeclared dependency therefore fails the build.
function(quellmar_library folder)
  cmake_parse_arguments(L "" "" "DEPS;LIBS" ${ARGN})
  set(_dir ${PROJECT_SOURCE_DIR}/src/${folder})
  file(GLOB_RECURSE _sources CONFIGURE_DEPENDS "${_dir}/*.cpp")
  list(FILTER _sources EXCLUDE REGEX "/main\\.cpp$")
  set(_target quellmar_${folder})
  if(QUELLMAR_SHARED_LIBS)
    add_library(${_target} SHARED ${_sources})
  else()
    add_library(${_target} STATIC ${_sources})
  endif()
  target_include_directories(${_target} PUBLIC ${PROJECT_SOURCE_DIR}/src)

  set(_allowed ${folder})
  foreach(dep IN LISTS L_DEPS)
    if(NOT TARGET quellmar_${dep})
      message(FATAL_ERROR "src/${folder} depends on src/${dep}, which is not defined before it: "
                          "subsystem folders must not depend on each other in a cycle")
    endif()
    target_link_libraries(${_target} PUBLIC quellmar_${dep})
    get_property(_reach GLOBAL PROPERTY QUELLMAR_REACH_${dep})
    list(APPEND _allowed ${_reach})
  endforeach()
  list(REMOVE_DUPLICATES _allowed)
  set_property(GLOBAL PROPERTY QUELLMAR_REACH_${folder} ${_allowed})
  if(L_LIBS)
    target_link_libraries(${_target} PUBLIC ${L_LIBS})
  endif()

  file(GLOB_RECURSE _files CONFIGURE_DEPENDS "${_dir}/*.cpp" "${_dir}/*.hpp")
  # The program's entry is not part of the library: it may pick the desktop.
  list(FILTER _files EXCLUDE REGEX "/main\\.cpp$")
  foreach(_file IN LISTS _files)
    file(STRINGS ${_file} _includes REGEX "^#include \"[a-z_]+/")
    foreach(_include IN LISTS _includes)
      string(REGEX REPLACE "^#include \"([a-z_]+)/.*" "\\1" _used "${_include}")
      if(NOT _used IN_LIST _allowed)
        message(FATAL_ERROR "${_file} includes ${_used}/, which src/${folder} does not depend on "
                            "(declared: ${L_DEPS})")
      endif()
    endforeach()
  endforeach()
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
  target_link_libraries(${name} PRIVATE ${T_LIBS} quellmar_test_support GTest::gtest GTest::gmock
    GTest::gtest_main)
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR}/tests)
  # Where a test finds its fixtures: __FILE__ may be relative (ccache's
  # base_dir), so the folder is given whole.
  target_compile_definitions(${name} PRIVATE QUELLMAR_TEST_DIR="${T_DIR}")
  # Labelled with the executable's name, so that a run can pick one
  # executable's tests (scripts/sanitizers.sh does). The tests are listed
  # when ctest runs, not after every link: an edit relinks many executables,
  # and listing each one's tests there only lengthens the build.
  # Sanitizer builds run the same work many times slower: their tests wait
  # ten times longer inside (test_time.hpp), and so does their time limit.
  set(_timeout 120)
  if(CMAKE_CXX_FLAGS MATCHES "-fsanitize=[^ ]*(address|thread)")
    set(_timeout 1200)
  endif()
  gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT ${_timeout}
    LABELS ${name})
endfunction()
