# Fails when README.md gives the default vendor ID's decimal value wrongly:
# users write device paths and udev rules from that line.
file(READ ${README} text)
string(REGEX MATCH "Vendor ID `(0x[0-9A-Fa-f]+)` \\(([0-9]+) in decimal" line "${text}")
if(NOT line)
  message(FATAL_ERROR "README.md has no line \"Vendor ID `0x....` (N in decimal\"")
endif()
set(hex ${CMAKE_MATCH_1})
set(decimal ${CMAKE_MATCH_2})
math(EXPR value "${hex}")
if(NOT value EQUAL decimal)
  message(FATAL_ERROR "README.md says ${hex} is ${decimal}; it is ${value}")
endif()
message(STATUS "README.md: ${hex} is ${value}")
