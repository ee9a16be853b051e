# kiv_add_version_resource(<target> "<description>" "<original file name>" [MANIFEST <file>])
# Gives a Windows program or DLL its version resource (product name, company, file and
# product version KIV_VERSION, below; description, original file name)
# and, when asked, an application manifest, compiled from one configured .rc file.
include_guard(GLOBAL)

set(KIV_PRODUCT_NAME "KivRdp")

# The one version of the tree: the project's major and minor version and the build's number
# as its third part. The number is KIV_BUILD_NUMBER from the environment (a CI's run number),
# else the number of commits of the checkout, so that every later build has a higher version
# (Windows Installer's upgrades and file-versioning rules rely on it; scripts/package refuses
# a shallow clone, whose count would go backwards). At most 65535: the third part is 16 bits.
if(NOT "$ENV{KIV_BUILD_NUMBER}" STREQUAL "")
  set(KIV_BUILD_NUMBER "$ENV{KIV_BUILD_NUMBER}")
else()
  execute_process(COMMAND git rev-list --count HEAD WORKING_DIRECTORY ${PROJECT_SOURCE_DIR}
    OUTPUT_VARIABLE KIV_BUILD_NUMBER OUTPUT_STRIP_TRAILING_WHITESPACE RESULT_VARIABLE _kiv_git_result ERROR_QUIET)
  if(NOT _kiv_git_result EQUAL 0)
    set(KIV_BUILD_NUMBER 0)
  endif()
endif()
if(NOT KIV_BUILD_NUMBER MATCHES "^[0-9]+$" OR KIV_BUILD_NUMBER GREATER 65535)
  message(FATAL_ERROR "KIV_BUILD_NUMBER must be a number from 0 to 65535, not '${KIV_BUILD_NUMBER}'")
endif()
set(KIV_VERSION_MAJOR ${PROJECT_VERSION_MAJOR})
set(KIV_VERSION_MINOR ${PROJECT_VERSION_MINOR})
set(KIV_VERSION "${KIV_VERSION_MAJOR}.${KIV_VERSION_MINOR}.${KIV_BUILD_NUMBER}")
# A new commit gives a new number: configure again when HEAD moves.
if(EXISTS ${PROJECT_SOURCE_DIR}/.git)
  execute_process(COMMAND git rev-parse --git-dir WORKING_DIRECTORY ${PROJECT_SOURCE_DIR}
    OUTPUT_VARIABLE _kiv_git_dir OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
  get_filename_component(_kiv_git_dir "${_kiv_git_dir}" ABSOLUTE BASE_DIR ${PROJECT_SOURCE_DIR})
  if(EXISTS "${_kiv_git_dir}/logs/HEAD")
    set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${_kiv_git_dir}/logs/HEAD")
  endif()
endif()
set(KIV_COMPANY_NAME "KivRdp")
set(_kiv_version_rc_in ${CMAKE_CURRENT_LIST_DIR}/version.rc.in)

function(kiv_add_version_resource target description original_filename)
  cmake_parse_arguments(V "" "MANIFEST" "" ${ARGN})
  # Four numeric parts for the fixed block: major, minor, the build's number, 0.
  set(KIV_VERSION_PATCH ${KIV_BUILD_NUMBER})
  set(KIV_VERSION_TWEAK 0)
  set(KIV_VERSION_TEXT "${KIV_VERSION_MAJOR}.${KIV_VERSION_MINOR}.${KIV_VERSION_PATCH}.${KIV_VERSION_TWEAK}")
  set(KIV_FILE_DESCRIPTION "${description}")
  set(KIV_ORIGINAL_FILENAME "${original_filename}")
  get_target_property(_type ${target} TYPE)
  if(_type STREQUAL "SHARED_LIBRARY" OR _type STREQUAL "MODULE_LIBRARY")
    set(KIV_FILE_TYPE "VFT_DLL")
  else()
    set(KIV_FILE_TYPE "VFT_APP")
  endif()
  if(V_MANIFEST)
    get_filename_component(_manifest "${V_MANIFEST}" ABSOLUTE)
    # RT_MANIFEST (24), CREATEPROCESS_MANIFEST_RESOURCE_ID (1) for programs,
    # ISOLATIONAWARE_MANIFEST_RESOURCE_ID (2) for DLLs.
    if(KIV_FILE_TYPE STREQUAL "VFT_DLL")
      set(KIV_MANIFEST_LINE "2 24 \"${_manifest}\"")
    else()
      set(KIV_MANIFEST_LINE "1 24 \"${_manifest}\"")
    endif()
    set_property(SOURCE ${CMAKE_CURRENT_BINARY_DIR}/${target}_version.rc APPEND PROPERTY OBJECT_DEPENDS ${_manifest})
  else()
    set(KIV_MANIFEST_LINE "")
  endif()
  set(_rc ${CMAKE_CURRENT_BINARY_DIR}/${target}_version.rc)
  configure_file(${_kiv_version_rc_in} ${_rc} @ONLY)
  target_sources(${target} PRIVATE ${_rc})
endfunction()
