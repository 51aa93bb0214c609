# The version the programs report: the project version, with the commit it
# was built from when the source is a git checkout (read when the build is
# configured). Written into rcagent_version.h in the build tree.
set(RCAGENT_VERSION ${PROJECT_VERSION})
find_package(Git QUIET)
if(GIT_FOUND AND EXISTS ${CMAKE_SOURCE_DIR}/.git)
  execute_process(
    COMMAND ${GIT_EXECUTABLE} describe --tags --always --dirty --abbrev=10
    WORKING_DIRECTORY ${CMAKE_SOURCE_DIR}
    OUTPUT_VARIABLE _describe
    OUTPUT_STRIP_TRAILING_WHITESPACE
    RESULT_VARIABLE _describe_rc
    ERROR_QUIET)
  if(_describe_rc EQUAL 0 AND NOT _describe STREQUAL "")
    string(REGEX REPLACE "^v" "" _describe "${_describe}")
    if(_describe MATCHES "^${PROJECT_VERSION}")
      set(RCAGENT_VERSION ${_describe})
    else()
      set(RCAGENT_VERSION "${PROJECT_VERSION}-g${_describe}")
    endif()
  endif()
endif()
message(STATUS "rcagent version: ${RCAGENT_VERSION}")
file(CONFIGURE OUTPUT ${CMAKE_BINARY_DIR}/generated/rcagent_version.h CONTENT
     "// Generated when the build is configured (cmake/version.cmake).\n#pragma once\n#define RCAGENT_VERSION \"@RCAGENT_VERSION@\"\n"
     @ONLY)
include_directories(${CMAKE_BINARY_DIR}/generated)
