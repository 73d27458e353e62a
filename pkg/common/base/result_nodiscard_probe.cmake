# Checks that the compiler refuses a dropped Status or Result under
# -Werror=unused-result, and one kept in a variable never read under
# -Werror=unused-variable, and accepts the same file when the drops are
# written (void): the refusal comes from the attributes, not from a broken file.
#   cmake -DCXX=... -DSTD=-std=c++23 -DFLAGS=... -DSOURCE_DIR=... -DPROBE=... -P result_nodiscard_probe.cmake
separate_arguments(flags UNIX_COMMAND "${FLAGS}")
set(compile ${CXX} ${flags} ${STD} -fsyntax-only -Werror=unused-result -Werror=unused-variable
  -I${SOURCE_DIR} ${PROBE})

execute_process(COMMAND ${compile} RESULT_VARIABLE status ERROR_VARIABLE errors)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "the probe with its drops written (void) does not compile:\n${errors}")
endif()

foreach(case DROP_STATUS:unused-result DROP_RESULT:unused-result DROP_VARIABLE:unused-variable)
  string(REPLACE ":" ";" case ${case})
  list(GET case 0 drop)
  list(GET case 1 warning)
  execute_process(COMMAND ${compile} -D${drop} RESULT_VARIABLE status ERROR_VARIABLE errors)
  if(status EQUAL 0)
    message(FATAL_ERROR "${drop}: a dropped result compiles")
  endif()
  if(NOT errors MATCHES "${warning}")
    message(FATAL_ERROR "${drop}: failed for another reason than the dropped result:\n${errors}")
  endif()
endforeach()
