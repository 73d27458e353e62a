# Checks that the compiler refuses a dropped Status or Result under
# -Werror=unused-result, and accepts the same file when the drops are
# written (void): the refusal comes from the attribute, not from a broken file.
#   cmake -DCXX=... -DFLAGS=... -DSOURCE_DIR=... -DPROBE=... -P result_nodiscard_probe.cmake
separate_arguments(flags UNIX_COMMAND "${FLAGS}")
set(compile ${CXX} ${flags} -std=c++23 -fsyntax-only -Werror=unused-result -I${SOURCE_DIR} ${PROBE})

execute_process(COMMAND ${compile} RESULT_VARIABLE status ERROR_VARIABLE errors)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "the probe with its drops written (void) does not compile:\n${errors}")
endif()

foreach(drop DROP_STATUS DROP_RESULT)
  execute_process(COMMAND ${compile} -D${drop} RESULT_VARIABLE status ERROR_VARIABLE errors)
  if(status EQUAL 0)
    message(FATAL_ERROR "${drop}: a dropped result compiles")
  endif()
  if(NOT errors MATCHES "unused-result")
    message(FATAL_ERROR "${drop}: failed for another reason than the dropped result:\n${errors}")
  endif()
endforeach()
