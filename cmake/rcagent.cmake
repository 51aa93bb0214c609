# rcagent_library(<name> SOURCES ... [DEPS ...])
# Adds a folder's library. DEPS names every library of a lower layer the
# folder uses (and the packages it calls directly).
function(rcagent_library name)
  cmake_parse_arguments(A "" "" "SOURCES;DEPS" ${ARGN})
  add_library(${name} STATIC ${A_SOURCES})
  target_link_libraries(${name} PUBLIC ${A_DEPS} Threads::Threads PRIVATE rcagent_warnings)
  # Nothing is compiled before the include layers are checked.
  add_dependencies(${name} rcagent_include_layers)
endfunction()

# rcagent_link_all(<target>): the whole agent (minus main), for the programs
# that run it in one process: the benchmarks and the fuzz targets. The
# wiring names every subsystem, and they name what they use.
function(rcagent_link_all target)
  target_link_libraries(${target} PRIVATE rcagent_wiring)
endfunction()
