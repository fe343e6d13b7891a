# ovra_add_tests_as_ordinary_user(<test program> [SHARDS <n>] [TIMEOUT <seconds>]
#                                 [FILTER <gtest filter>])
#
# Runs the test program once more as an ordinary user (tests/as_ordinary_user.sh), as the
# program's users run it: its tests split over <n> CTest entries <program>-as-user-<i> by
# GoogleTest's sharding, each within TIMEOUT. FILTER picks the tests that matter there. The entries
# are skipped when CTest does not run as root (the plain run was already an ordinary user's).
function(ovra_add_tests_as_ordinary_user program)
  cmake_parse_arguments(ARG "" "SHARDS;TIMEOUT;FILTER" "" ${ARGN})
  if(NOT ARG_SHARDS)
    set(ARG_SHARDS 1)
  endif()
  if(NOT ARG_TIMEOUT)
    set(ARG_TIMEOUT 600)
  endif()
  set(filter "")
  if(ARG_FILTER)
    set(filter "--gtest_filter=${ARG_FILTER}")
  endif()
  math(EXPR last "${ARG_SHARDS} - 1")
  foreach(shard RANGE ${last})
    set(name ${program}-as-user-${shard})
    add_test(NAME ${name}
             COMMAND "${PROJECT_SOURCE_DIR}/tests/as_ordinary_user.sh"
                     "${CMAKE_BINARY_DIR}/test-tmp/as-user" $<TARGET_FILE:${program}> ${filter})
    set_tests_properties(${name} PROPERTIES SKIP_RETURN_CODE 77 TIMEOUT ${ARG_TIMEOUT}
      ENVIRONMENT "GTEST_TOTAL_SHARDS=${ARG_SHARDS};GTEST_SHARD_INDEX=${shard}")
  endforeach()
endfunction()
