# The ThreadSanitizer build (QUORVEX_TSAN=ON): the compile flags are set at the top
# of the project; this file keeps the core's start out of TSan's clone interceptor
# (see tests/tsan/clone_past_tsan.cpp for why).
if(NOT QUORVEX_TSAN)
  return()
endif()
if(QUORVEX_SANITIZE)
  message(FATAL_ERROR "ThreadSanitizer cannot be combined with AddressSanitizer: leave QUORVEX_SANITIZE off")
endif()

target_sources(quorvex_platform PRIVATE ${PROJECT_SOURCE_DIR}/tests/tsan/clone_past_tsan.cpp)
target_link_options(quorvex_platform INTERFACE -Wl,--wrap=clone)
