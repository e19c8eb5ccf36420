# The scalable icon is an SVG document with a size.
file(READ ${ICON} svg)
if(NOT svg MATCHES "<svg[^>]*xmlns=\"http://www.w3.org/2000/svg\"" OR NOT svg MATCHES "viewBox=" OR NOT svg MATCHES "</svg>")
  message(FATAL_ERROR "${ICON} is not a scalable SVG icon")
endif()
