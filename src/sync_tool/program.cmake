# The quenlo-sync program: its entry in a library (tests run it in-process)
# and a thin main, built beside quenlo-agent.
if(NOT TARGET sync_run)
  message(STATUS "quenlo-sync: skipped until target sync_run exists")
  return()
endif()

set(_sync_cli_sources ${CMAKE_CURRENT_SOURCE_DIR}/cli.cpp)
set(_sync_cli_deps sync_run sync_core)
if(TARGET sync_commands)
  list(APPEND _sync_cli_deps sync_commands)
else()
  # The other command words answer as unknown until their library exists.
  list(APPEND _sync_cli_sources ${CMAKE_CURRENT_SOURCE_DIR}/commands_placeholder.cpp)
endif()
quenlo_library(sync_tool_lib SOURCES ${_sync_cli_sources} DEPS ${_sync_cli_deps})

add_executable(quenlo-sync ${CMAKE_CURRENT_SOURCE_DIR}/main.cpp)
target_compile_options(quenlo-sync PRIVATE ${QUENLO_WARNINGS})
target_link_libraries(quenlo-sync PRIVATE sync_tool_lib)
install(TARGETS quenlo-sync RUNTIME DESTINATION bin)
