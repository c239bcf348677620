# Runs the example once and checks its exit status and output.
#
#   cmake -DEXE=<program> -DARGS=<;-list> [-DINPUT=<file>] -DEXPECT_EXIT=<n>
#         [-DEXPECT_STDOUT=<exact text>] [-DEXPECT_STDOUT_REGEX=<regex>]
#         [-DEXPECT_STDERR_REGEX=<regex>] -P run_example_case.cmake
#
# EXPECT_STDOUT is compared with the whole standard output, trailing line breaks removed.

set(input_option)
if(DEFINED INPUT)
  set(input_option INPUT_FILE ${INPUT})
else()
  set(input_option INPUT_FILE /dev/null)
endif()

execute_process(
  COMMAND ${EXE} ${ARGS}
  ${input_option}
  RESULT_VARIABLE status
  OUTPUT_VARIABLE out
  ERROR_VARIABLE err)

set(failures)
if(NOT "${status}" STREQUAL "${EXPECT_EXIT}")
  list(APPEND failures "exit status ${status}, expected ${EXPECT_EXIT}")
endif()
string(REGEX REPLACE "\n+$" "" trimmed "${out}")
if(DEFINED EXPECT_STDOUT AND NOT trimmed STREQUAL "${EXPECT_STDOUT}")
  list(APPEND failures "standard output differs; expected:\n${EXPECT_STDOUT}")
endif()
if(DEFINED EXPECT_STDOUT_REGEX AND NOT out MATCHES "${EXPECT_STDOUT_REGEX}")
  list(APPEND failures "standard output does not match: ${EXPECT_STDOUT_REGEX}")
endif()
if(DEFINED EXPECT_STDERR_REGEX AND NOT err MATCHES "${EXPECT_STDERR_REGEX}")
  list(APPEND failures "standard error does not match: ${EXPECT_STDERR_REGEX}")
endif()

if(failures)
  list(JOIN failures "\n" message)
  message(FATAL_ERROR "${message}\n--- standard output:\n${out}\n--- standard error:\n${err}")
endif()
