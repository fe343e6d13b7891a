# ovra_component(<name> [DEPS <targets>...] [TEST_DEPS <targets>...])
#
# Declares one component library from components/<name>: sources are src/*.cpp, public headers
# include/ (only what other parts use), internal headers src/, tests are tests/*_test.cpp built
# into one program <name>-tests, which also sees the internal headers. The library is also
# reachable as ovra::<short name> (ovra-core -> ovra::core).
function(ovra_component name)
  cmake_parse_arguments(ARG "" "" "DEPS;TEST_DEPS" ${ARGN})
  string(REPLACE "ovra-" "" short "${name}")
  file(GLOB sources CONFIGURE_DEPENDS "${CMAKE_CURRENT_SOURCE_DIR}/src/*.cpp")
  if(sources)
    add_library(${name} STATIC ${sources})
    target_include_directories(${name} PUBLIC "${CMAKE_CURRENT_SOURCE_DIR}/include"
                                       PRIVATE "${CMAKE_CURRENT_SOURCE_DIR}/src")
    target_link_libraries(${name} PUBLIC ${ARG_DEPS} ovra_build_flags)
  else()
    add_library(${name} INTERFACE)
    target_include_directories(${name} INTERFACE "${CMAKE_CURRENT_SOURCE_DIR}/include")
    target_link_libraries(${name} INTERFACE ${ARG_DEPS})
  endif()
  add_library(ovra::${short} ALIAS ${name})

  if(OVRA_BUILD_TESTS)
    file(GLOB tests CONFIGURE_DEPENDS "${CMAKE_CURRENT_SOURCE_DIR}/tests/*.cpp")
    if(tests)
      add_executable(${name}-tests ${tests})
      target_include_directories(${name}-tests PRIVATE "${CMAKE_CURRENT_SOURCE_DIR}/tests"
                                                       "${CMAKE_CURRENT_SOURCE_DIR}/src")
      target_link_libraries(${name}-tests PRIVATE ${name} ${ARG_TEST_DEPS} ovra_build_flags
                            GTest::gtest GTest::gmock GTest::gtest_main)
      # Parameterised tests are named by their index: a value without a printer is shown as its
      # raw bytes, padding included, which named a test differently at every discovery.
      gtest_discover_tests(${name}-tests DISCOVERY_MODE PRE_TEST NO_PRETTY_VALUES
                           PROPERTIES ENVIRONMENT "OVRA_TEST_TMP=${CMAKE_BINARY_DIR}/test-tmp")
    endif()
  endif()
endfunction()
