# cmake -DDIGEST=<hex> | -DPROGRAM=<file>, -DOUTPUT=<header> -DSIZE_OUTPUT=<header> -P WriteDigest.cmake
# A program's size is known only when the program itself is given; a digest
# given by hand leaves it unknown (std::nullopt).
set(size "std::nullopt")
if(DEFINED PROGRAM)
  file(SHA256 "${PROGRAM}" DIGEST)
  file(SIZE "${PROGRAM}" program_size)
  set(size "std::uint64_t{${program_size}}")
endif()

function(write_if_changed path content)
  if(EXISTS "${path}")
    file(READ "${path}" previous)
  endif()
  if(NOT previous STREQUAL content)
    file(WRITE "${path}" "${content}")
  else()
    file(TOUCH_NOCREATE "${path}")
  endif()
endfunction()

write_if_changed("${OUTPUT}"
  "// Generated at build time: the SHA-256 of the one program the service may start.\n\"${DIGEST}\"\n")
if(DEFINED SIZE_OUTPUT)
  write_if_changed("${SIZE_OUTPUT}"
    "// Generated at build time: the size in bytes of the one program the service may start, where known.\n${size}\n")
endif()
