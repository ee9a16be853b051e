# GoogleTest is built from Debian's source package with the same toolchain as the
# code under test, so the tests are Windows programs too and run under Wine.
set(KIV_GTEST_SOURCE /usr/src/googletest CACHE PATH "GoogleTest sources")
set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
set(BUILD_GMOCK ON CACHE BOOL "" FORCE)
add_subdirectory(${KIV_GTEST_SOURCE} ${CMAKE_BINARY_DIR}/googletest EXCLUDE_FROM_ALL SYSTEM)

# kiv_add_test(<name> SOURCES <files...> [LIBS <targets...>] [LABELS <labels...>]
#              [RESOURCE_LOCK <locks...>] [TIMEOUT <seconds>])
# One test program is one CTest entry; GoogleTest runs its cases inside it.
function(kiv_add_test name)
  cmake_parse_arguments(T "" "TIMEOUT" "SOURCES;LIBS;LABELS;RESOURCE_LOCK" ${ARGN})
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE ${T_LIBS} GTest::gmock GTest::gtest_main)
  add_test(NAME ${name} COMMAND ${name} --gtest_brief=1)
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 300)
  endif()
  set_tests_properties(${name} PROPERTIES TIMEOUT ${T_TIMEOUT})
  if(T_LABELS)
    set_tests_properties(${name} PROPERTIES LABELS "${T_LABELS}")
  endif()
  if(T_RESOURCE_LOCK)
    set_tests_properties(${name} PROPERTIES RESOURCE_LOCK "${T_RESOURCE_LOCK}")
  endif()
endfunction()

# Every tests/test_*.cpp in the calling folder becomes its own test program.
function(kiv_add_test_folder)
  cmake_parse_arguments(F "" "" "LIBS" ${ARGN})
  file(GLOB _tests CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/test_*.cpp)
  foreach(_src ${_tests})
    get_filename_component(_name ${_src} NAME_WE)
    kiv_add_test(${_name} SOURCES ${_src} LIBS ${F_LIBS})
  endforeach()
endfunction()

# kiv_test_path(<variable> <path>): a path of the build tree as the test programs see it.
# Under Wine the Unix root is drive Z:.
function(kiv_test_path variable path)
  if(CMAKE_CROSSCOMPILING_EMULATOR)
    set(path "Z:${path}")
  endif()
  set(${variable} "${path}" PARENT_SCOPE)
endfunction()

# kiv_add_directory_test(<name> COMMAND <program> [args...] [TIMEOUT <seconds>])
# A test against a real Active Directory: tests/directory/dc_fixture.py provisions a Samba
# domain controller in a network namespace of its own, runs the command inside it with a
# Wine prefix of its own, and removes everything afterwards. One controller per test program.
# Needs root (network namespaces, a private /etc/hosts) and the packages of scripts/install-deps.
function(kiv_add_directory_test name)
  cmake_parse_arguments(T "" "TIMEOUT" "COMMAND" ${ARGN})
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 600)
  endif()
  find_package(Python3 REQUIRED COMPONENTS Interpreter)
  add_test(NAME ${name}
    COMMAND ${Python3_EXECUTABLE} ${PROJECT_SOURCE_DIR}/tests/directory/dc_fixture.py ${CMAKE_BINARY_DIR} --
            ${T_COMMAND})
  set_tests_properties(${name} PROPERTIES TIMEOUT ${T_TIMEOUT} LABELS directory)
endfunction()
