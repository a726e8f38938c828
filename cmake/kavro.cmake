# Shared build rules: one static library per folder under src/, one test program per folder
# under tests/, warnings as errors on our own code.

set(KAVRO_WARNINGS -Wall -Wextra -Werror -Wno-missing-field-initializers)

function(kavro_apply_options target)
  target_compile_options(${target} PRIVATE ${KAVRO_WARNINGS})
  if(KAVRO_SANITIZE)
    target_compile_options(${target} PRIVATE -fsanitize=address,undefined -fno-omit-frame-pointer)
    target_link_options(${target} PRIVATE -fsanitize=address,undefined)
  endif()
endfunction()

# kavro_library(<folder> DEPS <targets...>): src/<folder>/*.cpp become kavro_<folder>; the
# library is created only once the folder holds sources, so later subsystems slot in.
function(kavro_library name)
  cmake_parse_arguments(ARG "" "" "DEPS" ${ARGN})
  file(GLOB_RECURSE sources CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/src/${name}/*.cpp)
  if(NOT sources)
    return()
  endif()
  set(target kavro_${name})
  add_library(${target} STATIC ${sources})
  target_include_directories(${target} PUBLIC ${CMAKE_SOURCE_DIR}/src)
  # Libraries of folders not written yet are skipped; each library names every lower one it
  # needs, so the chain stays whole.
  set(deps)
  foreach(dep IN LISTS ARG_DEPS)
    if(TARGET ${dep} OR dep MATCHES "::")
      list(APPEND deps ${dep})
    endif()
  endforeach()
  target_link_libraries(${target} PUBLIC ${deps})
  if(EXISTS ${CMAKE_SOURCE_DIR}/src/${name}/extra.cmake)
    include(${CMAKE_SOURCE_DIR}/src/${name}/extra.cmake)
  endif()
  kavro_apply_options(${target})
endfunction()

# kavro_tests(<folder> DEPS <targets...>): tests/<folder>/*.cpp become test_<folder>.
function(kavro_tests name)
  cmake_parse_arguments(ARG "" "" "DEPS" ${ARGN})
  file(GLOB_RECURSE sources CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/tests/${name}/*.cpp)
  if(NOT sources)
    return()
  endif()
  foreach(dep IN LISTS ARG_DEPS)
    if(NOT TARGET ${dep})
      message(FATAL_ERROR "tests/${name} needs ${dep}, which has no sources")
    endif()
  endforeach()
  set(target test_${name})
  add_executable(${target} ${sources} ${CMAKE_SOURCE_DIR}/tests/support/test_main.cpp)
  target_include_directories(${target} PRIVATE ${CMAKE_SOURCE_DIR}/tests ${CMAKE_SOURCE_DIR}/src)
  target_link_libraries(${target} PRIVATE ${ARG_DEPS} GTest::gtest GTest::gmock)
  target_compile_definitions(${target} PRIVATE
    KAVRO_FIXTURE_DIR="${KAVRO_FIXTURE_DIR}"
    KAVRO_SOURCE_DIR="${CMAKE_SOURCE_DIR}")
  if(TARGET fixtures)
    add_dependencies(${target} fixtures)
  endif()
  kavro_apply_options(${target})
  gtest_discover_tests(${target}
    WORKING_DIRECTORY ${CMAKE_BINARY_DIR}
    DISCOVERY_TIMEOUT 60
    PROPERTIES ENVIRONMENT "KAVRO_DRIVES=${KAVRO_FIXTURE_DIR}/drives.json"
               FIXTURES_REQUIRED fixture_images)
endfunction()
