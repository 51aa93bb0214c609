# rcagent_library(<name> SOURCES ... [DEPS ...])
# Adds a subsystem library and records it for the executable and the tests.
function(rcagent_library name)
  cmake_parse_arguments(A "" "" "SOURCES;DEPS" ${ARGN})
  add_library(${name} STATIC ${A_SOURCES})
  target_link_libraries(${name} PUBLIC ${A_DEPS} Threads::Threads PRIVATE rcagent_warnings)
  set_property(GLOBAL APPEND PROPERTY RCAGENT_LIBRARIES ${name})
endfunction()

# The subsystems call each other in both directions (dispatch calls the
# drivers, the drivers publish replies), so everything is linked as one group.
function(rcagent_link_all target)
  get_property(libs GLOBAL PROPERTY RCAGENT_LIBRARIES)
  list(JOIN libs "," joined)
  target_link_libraries(${target} PRIVATE "$<LINK_GROUP:RESCAN,${joined}>")
endfunction()
