# One bounded run of a fuzz target, as CTest runs it (CMakeLists.txt adds a
# test fuzz.NAME for each): from a fresh copy of the seed corpus
# tests/fuzz/corpus/NAME, with the dictionary tests/fuzz/NAME.dict if there
# is one, for FUZZ_SECONDS (from the environment; default 30). The run's
# output goes to WORK_DIR/logs/NAME.run; an input that makes the target fail
# is kept in WORK_DIR/artifacts/NAME/.
#
#   cmake -DNAME=... -DPROGRAM=... -DSOURCE_DIR=... -DWORK_DIR=... -DMAX_LEN=... -P fuzz_run.cmake
set(seconds 30)
if(DEFINED ENV{FUZZ_SECONDS})
  set(seconds $ENV{FUZZ_SECONDS})
endif()
set(corpus ${WORK_DIR}/corpus/${NAME})
set(artifacts ${WORK_DIR}/artifacts/${NAME})
set(log ${WORK_DIR}/logs/${NAME}.run)
file(REMOVE_RECURSE ${corpus})
file(MAKE_DIRECTORY ${corpus} ${artifacts} ${WORK_DIR}/logs)
if(IS_DIRECTORY ${SOURCE_DIR}/tests/fuzz/corpus/${NAME})
  file(GLOB seeds ${SOURCE_DIR}/tests/fuzz/corpus/${NAME}/*)
  file(COPY ${seeds} DESTINATION ${corpus})
endif()
set(dict "")
if(EXISTS ${SOURCE_DIR}/tests/fuzz/${NAME}.dict)
  set(dict -dict=${SOURCE_DIR}/tests/fuzz/${NAME}.dict)
endif()
execute_process(
  COMMAND ${PROGRAM} -max_total_time=${seconds} -timeout=10 -rss_limit_mb=2048 -max_len=${MAX_LEN} ${dict}
          -print_final_stats=1 -artifact_prefix=${artifacts}/ ${corpus}
  OUTPUT_FILE ${log} ERROR_FILE ${log} RESULT_VARIABLE rc)
file(STRINGS ${log} executions REGEX "^stat::number_of_executed_units:")
string(REGEX REPLACE ".*: *" "" executions "${executions}")
if(NOT executions)
  set(executions "?")
endif()
if(rc EQUAL 0)
  message("${NAME}: ok, ${executions} executions in ${seconds} s")
else()
  # The end of libFuzzer's report, without its lines of progress.
  file(STRINGS ${log} lines)
  list(FILTER lines EXCLUDE REGEX "^#")
  list(LENGTH lines count)
  if(count GREATER 60)
    math(EXPR first "${count} - 60")
    list(SUBLIST lines ${first} 60 lines)
  endif()
  list(JOIN lines "\n" tail)
  message("${tail}")
  message(FATAL_ERROR "${NAME}: FAILED (${rc}) after ${executions} executions; the input is kept in ${artifacts}")
endif()
