# Who may start, stop and read the core. By default ("default"):
#   Linux: root, or an account with a login session;
#   Windows: LocalSystem, Administrators, or an interactive user at medium
#   integrity or above outside an AppContainer.
# A list replaces the default, for example
#   Linux:   -DQUORVEX_ALLOWED_CALLERS="user:alice;group:operators;user:1001"
#   Windows: -DQUORVEX_ALLOWED_CALLERS="S-1-5-32-544;S-1-5-21-1-2-3-1001"
# and "any" admits every local caller. `ping` is open to every caller whatever
# this says. The result is ${QUORVEX_CALLERS_TEXT}, included by
# src/control_api/allowed_callers.hpp.
set(QUORVEX_ALLOWED_CALLERS "default" CACHE STRING "Callers that may start, stop and read the core: default, any, or a list")

set(QUORVEX_CALLERS_TEXT ${CMAKE_BINARY_DIR}/generated/allowed_callers.inc)
if(QUORVEX_ALLOWED_CALLERS STREQUAL "default" OR QUORVEX_ALLOWED_CALLERS STREQUAL "any")
  set(callers_text "${QUORVEX_ALLOWED_CALLERS}")
else()
  set(callers_text "")
  foreach(entry IN LISTS QUORVEX_ALLOWED_CALLERS)
    if(WIN32)
      if(NOT entry MATCHES "^S-1-[0-9]+(-[0-9]+)+$")
        message(FATAL_ERROR "QUORVEX_ALLOWED_CALLERS: \"${entry}\" is not a SID (S-1-...); "
                            "use \"default\", \"any\" or SIDs separated by ';'.")
      endif()
    elseif(NOT entry MATCHES "^(user|group):[A-Za-z0-9_][A-Za-z0-9_.-]*[$]?$")
      message(FATAL_ERROR "QUORVEX_ALLOWED_CALLERS: \"${entry}\" is neither user:NAME, user:UID, group:NAME "
                          "nor group:GID; use \"default\", \"any\" or such entries separated by ';'.")
    endif()
    string(APPEND callers_text "${entry};")
  endforeach()
  if(callers_text STREQUAL "")
    message(FATAL_ERROR "QUORVEX_ALLOWED_CALLERS is empty; use \"default\", \"any\" or a list.")
  endif()
endif()
file(CONFIGURE OUTPUT ${QUORVEX_CALLERS_TEXT} CONTENT "\"${callers_text}\"\n" @ONLY)
