# CPack pre-build step: what debhelper does to a staged tree before it is
# packed. ELF files are stripped of their symbols and of the .comment and
# .note sections; manual pages and changelogs are compressed with `gzip -9n`
# (no name or time stamp in the header).
if(NOT CPACK_TEMPORARY_DIRECTORY OR NOT IS_DIRECTORY "${CPACK_TEMPORARY_DIRECTORY}")
  message(FATAL_ERROR "FinishStaging: no staging directory")
endif()

function(zq_run)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE result)
  if(NOT result EQUAL 0)
    message(FATAL_ERROR "FinishStaging: '${ARGN}' failed (${result})")
  endif()
endfunction()

file(GLOB_RECURSE staged LIST_DIRECTORIES false "${CPACK_TEMPORARY_DIRECTORY}/*")
foreach(file IN LISTS staged)
  if(IS_SYMLINK "${file}")
    continue()
  endif()
  file(READ "${file}" magic LIMIT 4 HEX)
  if(magic STREQUAL "7f454c46")
    set(strip ${CPACK_ZQ_STRIP} --remove-section=.comment --remove-section=.note)
    if(file MATCHES "\\.so(\\.[0-9]+)*$")
      list(APPEND strip --strip-unneeded)
    endif()
    zq_run(${strip} "${file}")
  elseif(file MATCHES "/share/man/man[^/]+/[^/]+$|/share/doc/[^/]+/changelog$"
         AND NOT file MATCHES "\\.gz$")
    zq_run(gzip -9n "${file}")
  endif()
endforeach()
