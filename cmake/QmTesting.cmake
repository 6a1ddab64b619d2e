# qm_add_test(<name> LABELS <label>... SOURCES <file>... [LIBS <target>...] [TIMEOUT <s>] [SHARDS <n>])
# One GoogleTest binary per module, registered with CTest under its labels.
find_package(GTest REQUIRED)

# Runs a test command under an X server of its own; see the script for why not xvfb-run.
set(QM_WITH_XVFB ${PROJECT_SOURCE_DIR}/testing/with-xvfb)

function(qm_add_test name)
  cmake_parse_arguments(T "" "TIMEOUT;SHARDS" "LABELS;SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE ${T_LIBS} GTest::gmock GTest::gtest_main)
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 300)
  endif()
  if(NOT T_SHARDS)
    add_test(NAME ${name} COMMAND ${name})
    set_tests_properties(${name} PROPERTIES LABELS "${T_LABELS}" TIMEOUT ${T_TIMEOUT})
    return()
  endif()
  # A long suite runs as GoogleTest shards, each a process of its own with its own limit, side by
  # side: each stays far inside its limit on a loaded machine.
  math(EXPR last "${T_SHARDS} - 1")
  foreach(shard RANGE ${last})
    add_test(NAME ${name}.${shard} COMMAND ${name})
    set_tests_properties(${name}.${shard} PROPERTIES LABELS "${T_LABELS}" TIMEOUT ${T_TIMEOUT}
      ENVIRONMENT "GTEST_TOTAL_SHARDS=${T_SHARDS};GTEST_SHARD_INDEX=${shard}")
  endforeach()
endfunction()
