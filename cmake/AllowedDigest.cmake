# The allowed digest is fixed at build time, by exactly one of:
#   QUORVEX_ALLOWED_DIGEST   64 lowercase hexadecimal characters;
#   QUORVEX_ALLOWED_PROGRAM  a file whose SHA-256 becomes the digest, recomputed
#                            whenever the file changes;
#   neither                  the digest of the project's own demo core.
# The result is the generated header ${QUORVEX_DIGEST_HEADER}, and beside it
# ${QUORVEX_SIZE_HEADER}: the program's size where the build hashed the program
# itself (unknown for a digest given by hand).
set(QUORVEX_ALLOWED_DIGEST "" CACHE STRING "SHA-256 (64 lowercase hex characters) of the one program the service may start")
set(QUORVEX_ALLOWED_PROGRAM "" CACHE FILEPATH "The one program the service may start; its SHA-256 becomes the allowed digest")

set(QUORVEX_DIGEST_HEADER ${CMAKE_BINARY_DIR}/generated/allowed_digest.inc)
set(QUORVEX_SIZE_HEADER ${CMAKE_BINARY_DIR}/generated/allowed_size.inc)
set(write_digest ${CMAKE_CURRENT_LIST_DIR}/WriteDigest.cmake)

if(NOT QUORVEX_ALLOWED_DIGEST STREQUAL "" AND NOT QUORVEX_ALLOWED_PROGRAM STREQUAL "")
  message(FATAL_ERROR "Set QUORVEX_ALLOWED_DIGEST or QUORVEX_ALLOWED_PROGRAM, not both.")
endif()

if(NOT QUORVEX_ALLOWED_DIGEST STREQUAL "")
  string(LENGTH "${QUORVEX_ALLOWED_DIGEST}" digest_length)
  if(NOT digest_length EQUAL 64 OR NOT QUORVEX_ALLOWED_DIGEST MATCHES "^[0-9a-f]+$")
    message(FATAL_ERROR "QUORVEX_ALLOWED_DIGEST must be exactly 64 lowercase hexadecimal characters "
                        "(a SHA-256 digest), got \"${QUORVEX_ALLOWED_DIGEST}\".")
  endif()
  add_custom_command(OUTPUT ${QUORVEX_DIGEST_HEADER} ${QUORVEX_SIZE_HEADER}
    COMMAND ${CMAKE_COMMAND} -DDIGEST=${QUORVEX_ALLOWED_DIGEST} -DOUTPUT=${QUORVEX_DIGEST_HEADER}
            -DSIZE_OUTPUT=${QUORVEX_SIZE_HEADER} -P ${write_digest}
    DEPENDS ${write_digest}
    COMMENT "Allowed digest: ${QUORVEX_ALLOWED_DIGEST}")
else()
  if(NOT QUORVEX_ALLOWED_PROGRAM STREQUAL "")
    get_filename_component(allowed_program "${QUORVEX_ALLOWED_PROGRAM}" ABSOLUTE)
    if(NOT EXISTS "${allowed_program}" OR IS_DIRECTORY "${allowed_program}")
      message(FATAL_ERROR "QUORVEX_ALLOWED_PROGRAM names no file: ${QUORVEX_ALLOWED_PROGRAM}")
    endif()
    set(allowed_program_depends ${allowed_program})
  else()
    set(allowed_program $<TARGET_FILE:demo-core>)
    set(allowed_program_depends demo-core ${allowed_program})
  endif()
  add_custom_command(OUTPUT ${QUORVEX_DIGEST_HEADER} ${QUORVEX_SIZE_HEADER}
    COMMAND ${CMAKE_COMMAND} -DPROGRAM=${allowed_program} -DOUTPUT=${QUORVEX_DIGEST_HEADER}
            -DSIZE_OUTPUT=${QUORVEX_SIZE_HEADER} -P ${write_digest}
    DEPENDS ${allowed_program_depends} ${write_digest}
    COMMENT "Hashing the allowed program")
endif()

add_custom_target(allowed_digest DEPENDS ${QUORVEX_DIGEST_HEADER} ${QUORVEX_SIZE_HEADER})
