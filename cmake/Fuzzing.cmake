# The libFuzzer build (QUORVEX_FUZZ=ON, clang only, a build directory of its own):
# instruments the project's libraries and adds the fuzz targets of tests/fuzz.
if(NOT QUORVEX_FUZZ)
  return()
endif()
if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
  message(FATAL_ERROR "QUORVEX_FUZZ needs clang (libFuzzer): configure with -DCMAKE_CXX_COMPILER=clang++-14")
endif()
if(QUORVEX_SANITIZE OR QUORVEX_TSAN)
  message(FATAL_ERROR "QUORVEX_FUZZ brings its own sanitizers: leave QUORVEX_SANITIZE and QUORVEX_TSAN off")
endif()

# Every fault must end the run, so that libFuzzer keeps the input that caused it.
set(QUORVEX_FUZZ_SANITIZERS -fsanitize=address,undefined -fno-sanitize-recover=all -fno-omit-frame-pointer)

# The libraries get coverage instrumentation without libFuzzer's main; whatever links
# them (the service, the unit tests) needs the sanitizer runtimes at link time.
foreach(library IN ITEMS quorvex_platform quorvex_control_api quorvex_core_control quorvex_http quorvex_service_host)
  target_compile_options(${library} PRIVATE -fsanitize=fuzzer-no-link ${QUORVEX_FUZZ_SANITIZERS})
  target_link_options(${library} INTERFACE -fsanitize=address,undefined)
endforeach()

# The regression runs of the corpora are CTest tests of this build.
enable_testing()
add_subdirectory(${PROJECT_SOURCE_DIR}/tests/fuzz ${CMAKE_BINARY_DIR}/tests/fuzz)
