# Common flags for our own targets. Third-party headers are included as SYSTEM so
# -Werror applies only to our code.
set(QUENLO_WARNINGS -Wall -Wextra -Werror)
# Asio picks its coroutine-frame allocator (aligned_alloc or operator new) from
# what the standard headers included before it declare; one fixed choice keeps
# every translation unit allocating and freeing frames the same way.
add_compile_definitions(ASIO_DISABLE_STD_ALIGNED_ALLOC)
if(QUENLO_SANITIZE)
  add_compile_options(-fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  add_link_options(-fsanitize=address,undefined)
endif()

# quenlo_library(name [SHARED|STATIC] SOURCES ... DEPS ...)
function(quenlo_library name)
  cmake_parse_arguments(Q "STATIC" "" "SOURCES;DEPS;PRIVATE_DEPS" ${ARGN})
  if(Q_STATIC)
    add_library(${name} STATIC ${Q_SOURCES})
  else()
    add_library(${name} SHARED ${Q_SOURCES})
  endif()
  target_compile_options(${name} PRIVATE ${QUENLO_WARNINGS})
  target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR}/src)
  target_link_libraries(${name} PUBLIC ${Q_DEPS} PRIVATE ${Q_PRIVATE_DEPS})
  if(NOT Q_STATIC)
    install(TARGETS ${name} LIBRARY DESTINATION lib)
  endif()
endfunction()

# quenlo_test(name SOURCES ... DEPS ... [LABELS ...] [TIMEOUT s])
# One GoogleTest binary; every TEST becomes its own CTest entry.
function(quenlo_test name)
  cmake_parse_arguments(Q "" "TIMEOUT" "SOURCES;DEPS;LABELS" ${ARGN})
  add_executable(${name} ${Q_SOURCES})
  target_compile_options(${name} PRIVATE ${QUENLO_WARNINGS})
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR}/src ${PROJECT_SOURCE_DIR}/tests)
  target_link_libraries(${name} PRIVATE ${Q_DEPS} GTest::gtest GTest::gmock GTest::gtest_main)
  if(NOT Q_TIMEOUT)
    set(Q_TIMEOUT 300)
  endif()
  # Properties go through a test-include file: list values (several labels, an
  # environment with several variables) do not survive gtest_discover_tests'
  # own PROPERTIES argument.
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 TEST_LIST ${name}_TESTS)
  set(env "QUENLO_SOURCE_DIR=${PROJECT_SOURCE_DIR};QUENLO_BUILD_DIR=${PROJECT_BINARY_DIR};ASAN_OPTIONS=detect_leaks=0:abort_on_error=0;UBSAN_OPTIONS=print_stacktrace=1")
  set(props ${CMAKE_CURRENT_BINARY_DIR}/${name}_properties.cmake)
  file(WRITE ${props}
    "if(DEFINED ${name}_TESTS)\n"
    "  set_tests_properties(\${${name}_TESTS} PROPERTIES TIMEOUT ${Q_TIMEOUT} LABELS \"${Q_LABELS}\" ENVIRONMENT \"${env}\")\n"
    "endif()\n")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${props})
endfunction()
