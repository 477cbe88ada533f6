# Web pages are refused by default; a client application whose user interface is
# itself a web view names its origins here at build time, for example
#   -DQUORVEX_ALLOWED_ORIGINS="app://client;http://127.0.0.1:8080"
# The result is the generated list ${QUORVEX_ORIGINS_LIST}, included by
# src/control_api/allowed_origins.hpp.
set(QUORVEX_ALLOWED_ORIGINS "" CACHE STRING "Origins (scheme://host[:port]) of web pages that may use the service")

set(QUORVEX_ORIGINS_LIST ${CMAKE_BINARY_DIR}/generated/allowed_origins.inc)
set(origin_lines "")
foreach(origin IN LISTS QUORVEX_ALLOWED_ORIGINS)
  if(NOT origin MATCHES "^[a-z][a-z0-9+.-]*://[^ \t\"\\\\/]+$")
    message(FATAL_ERROR "QUORVEX_ALLOWED_ORIGINS: \"${origin}\" is not an origin (scheme://host[:port]).")
  endif()
  string(APPEND origin_lines "\"${origin}\",\n")
endforeach()
file(CONFIGURE OUTPUT ${QUORVEX_ORIGINS_LIST} CONTENT "${origin_lines}" @ONLY)
