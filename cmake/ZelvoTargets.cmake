# Helpers that give every subsystem the same shape:
#   src/<sub>/            sources of the static library zelvo_<sub> (recursively,
#                         except tests/ and files named *_main.cpp)
#   src/<sub>/tests/      GoogleTest sources of the test program <sub>_tests
#
# zelvo_library(<sub> [PUBLIC_DEPS ...] [PRIVATE_DEPS ...])
# zelvo_tests(<sub> [DEPS ...])

# Test programs are compiled a few sources at a time in one unit (unity
# build): most of their compile time goes into the same test-framework and
# library templates in every file. The sources of one program therefore must
# not define the same local names: a file whose helpers would clash with
# another's keeps them in a namespace named after the file.
option(ZELVO_UNITY_TESTS "Compile test programs as unity builds" ON)
function(zelvo_test_unity target)
  if(ZELVO_UNITY_TESTS)
    set_target_properties(${target} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE 8)
  endif()
endfunction()

function(zelvo_library sub)
  cmake_parse_arguments(ARG "" "" "PUBLIC_DEPS;PRIVATE_DEPS" ${ARGN})
  file(GLOB_RECURSE srcs CONFIGURE_DEPENDS
       ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp ${CMAKE_CURRENT_SOURCE_DIR}/*.c)
  list(FILTER srcs EXCLUDE REGEX "/tests/")
  list(FILTER srcs EXCLUDE REGEX "_main\\.cpp$")
  add_library(zelvo_${sub} STATIC ${srcs})
  target_include_directories(zelvo_${sub} PUBLIC ${CMAKE_SOURCE_DIR}/src)
  target_link_libraries(zelvo_${sub} PUBLIC ${ARG_PUBLIC_DEPS} PRIVATE ${ARG_PRIVATE_DEPS})
endfunction()

function(zelvo_tests sub)
  cmake_parse_arguments(ARG "" "" "DEPS" ${ARGN})
  if(NOT ZELVO_BUILD_TESTS)
    return()
  endif()
  file(GLOB_RECURSE srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/tests/*.cpp)
  if(NOT srcs)
    return()
  endif()
  add_executable(${sub}_tests ${srcs})
  zelvo_test_unity(${sub}_tests)
  target_link_libraries(${sub}_tests PRIVATE zelvo_${sub} ${ARG_DEPS} GTest::gmock GTest::gtest_main)
  target_compile_definitions(${sub}_tests PRIVATE
    ZELVO_TEST_DATA_DIR="${CMAKE_CURRENT_SOURCE_DIR}/tests/data")
  gtest_discover_tests(${sub}_tests DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60
                       PROPERTIES TIMEOUT 300)
endfunction()

# zelvo_program(<name> <source> [DEPS ...]): one of the four delivered programs.
function(zelvo_program name source)
  cmake_parse_arguments(ARG "" "" "DEPS" ${ARGN})
  add_executable(${name} ${source})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS})
  install(TARGETS ${name} RUNTIME DESTINATION sbin)
endfunction()

# Larger subsystems are split into components, each a directory
# src/<sub>/<comp>/ with its own CMakeLists.txt calling
#   zelvo_component(<sub> <comp> [PUBLIC_DEPS ...] [PRIVATE_DEPS ...] [TEST_DEPS ...])
# which makes the static library zelvo_<sub>_<comp> and the test program
# <sub>_<comp>_tests from src/<sub>/<comp>/tests/. The subsystem's library
# zelvo_<sub> is then made by zelvo_component_subsystem(<sub>), which links every
# component, so users of the subsystem link zelvo_<sub> alone.
function(zelvo_component sub comp)
  cmake_parse_arguments(ARG "" "" "PUBLIC_DEPS;PRIVATE_DEPS;TEST_DEPS" ${ARGN})
  file(GLOB_RECURSE srcs CONFIGURE_DEPENDS
       ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp ${CMAKE_CURRENT_SOURCE_DIR}/*.c)
  list(FILTER srcs EXCLUDE REGEX "/tests/")
  list(FILTER srcs EXCLUDE REGEX "_main\\.cpp$")
  if(srcs)
    add_library(zelvo_${sub}_${comp} STATIC ${srcs})
    target_include_directories(zelvo_${sub}_${comp} PUBLIC ${CMAKE_SOURCE_DIR}/src)
    target_link_libraries(zelvo_${sub}_${comp} PUBLIC ${ARG_PUBLIC_DEPS} PRIVATE ${ARG_PRIVATE_DEPS})
  else()
    add_library(zelvo_${sub}_${comp} INTERFACE)
    target_include_directories(zelvo_${sub}_${comp} INTERFACE ${CMAKE_SOURCE_DIR}/src)
    target_link_libraries(zelvo_${sub}_${comp} INTERFACE ${ARG_PUBLIC_DEPS})
  endif()
  if(ZELVO_BUILD_TESTS)
    file(GLOB_RECURSE tsrcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/tests/*.cpp)
    if(tsrcs)
      add_executable(${sub}_${comp}_tests ${tsrcs})
      zelvo_test_unity(${sub}_${comp}_tests)
      target_link_libraries(${sub}_${comp}_tests PRIVATE zelvo_${sub}_${comp} ${ARG_TEST_DEPS}
                            GTest::gmock GTest::gtest_main)
      target_compile_definitions(${sub}_${comp}_tests PRIVATE
        ZELVO_TEST_DATA_DIR="${CMAKE_CURRENT_SOURCE_DIR}/tests/data")
      gtest_discover_tests(${sub}_${comp}_tests DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60
                           PROPERTIES TIMEOUT 300)
    endif()
  endif()
endfunction()

function(zelvo_component_subsystem sub)
  add_library(zelvo_${sub} INTERFACE)
  file(GLOB children LIST_DIRECTORIES true RELATIVE ${CMAKE_CURRENT_SOURCE_DIR}
       ${CMAKE_CURRENT_SOURCE_DIR}/*)
  list(SORT children)
  foreach(comp IN LISTS children)
    if(EXISTS ${CMAKE_CURRENT_SOURCE_DIR}/${comp}/CMakeLists.txt)
      add_subdirectory(${comp})
      target_link_libraries(zelvo_${sub} INTERFACE zelvo_${sub}_${comp})
    endif()
  endforeach()
endfunction()
