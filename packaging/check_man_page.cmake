# Renders a manual page with man's warnings on; any warning fails.
execute_process(COMMAND ${MAN} --warnings -E UTF-8 -l ${PAGE}
  OUTPUT_VARIABLE rendered ERROR_VARIABLE warnings RESULT_VARIABLE result)
if(NOT result EQUAL 0 OR NOT warnings STREQUAL "" OR rendered STREQUAL "")
  message(FATAL_ERROR "${PAGE}: man exited ${result}\n${warnings}")
endif()
