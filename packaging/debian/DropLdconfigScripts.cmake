# CPack post-build step. CPack writes postinst and postrm scripts that run
# ldconfig into a package with a shared library in /usr/lib; the library's
# package activates dpkg's ldconfig trigger instead (its triggers file), so
# the scripts are taken out of the archive and the package is built again.
find_program(ZQ_DPKG_DEB dpkg-deb REQUIRED)
# Exactly what CPack writes: anything else (a script of ours, a changed
# CPack) stops the packaging, to be looked at rather than dropped.
set(ldconfig_postinst "#!/bin/sh\n\nset -e\n\nif [ \"$1\" = \"configure\" ]; then\n\tldconfig\nfi\n")
set(ldconfig_postrm "#!/bin/sh\n\nset -e\n\nif [ \"$1\" = \"remove\" ]; then\n\tldconfig\nfi\n")
foreach(deb IN LISTS CPACK_PACKAGE_FILES)
  set(tree "${deb}.tree")
  file(REMOVE_RECURSE "${tree}")
  execute_process(COMMAND ${ZQ_DPKG_DEB} --raw-extract "${deb}" "${tree}" RESULT_VARIABLE result)
  if(NOT result EQUAL 0)
    message(FATAL_ERROR "DropLdconfigScripts: cannot unpack ${deb}")
  endif()
  set(scripts)
  foreach(name postinst postrm)
    if(EXISTS "${tree}/DEBIAN/${name}")
      file(READ "${tree}/DEBIAN/${name}" text)
      if(NOT text STREQUAL ldconfig_${name})
        message(FATAL_ERROR "DropLdconfigScripts: ${deb} has a ${name} that is not CPack's ldconfig call")
      endif()
      list(APPEND scripts "${tree}/DEBIAN/${name}")
    endif()
  endforeach()
  if(scripts)
    file(REMOVE ${scripts})
    execute_process(COMMAND ${ZQ_DPKG_DEB} --root-owner-group -Zxz --build "${tree}" "${deb}"
      OUTPUT_QUIET RESULT_VARIABLE result)
    if(NOT result EQUAL 0)
      message(FATAL_ERROR "DropLdconfigScripts: cannot rebuild ${deb}")
    endif()
  endif()
  file(REMOVE_RECURSE "${tree}")
endforeach()
