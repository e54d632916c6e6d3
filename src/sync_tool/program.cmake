# The quenlo-sync program: its entry in a library (tests run it in-process)
# and a thin main, built beside quenlo-agent.
quenlo_library(sync_tool_lib SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/cli.cpp
  DEPS sync_run sync_commands sync_core)

add_executable(quenlo-sync ${CMAKE_CURRENT_SOURCE_DIR}/main.cpp)
target_compile_options(quenlo-sync PRIVATE ${QUENLO_WARNINGS})
target_link_libraries(quenlo-sync PRIVATE sync_tool_lib)
install(TARGETS quenlo-sync RUNTIME DESTINATION bin)
