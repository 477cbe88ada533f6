# quorvex_check_layering(<folder> ALLOWS <folder>...)
#
# Fails the configuration when a source or header in src/<folder>/ includes a
# project header from a folder that is not in the ALLOWS list. Linking alone
# would not catch a header-only dependency, so the include lines are read.
# Re-run on every change of a file under src/ (CMAKE_CONFIGURE_DEPENDS).
set(QUORVEX_LAYERED_FOLDERS platform callers control_api core_control http service_host)

function(quorvex_check_layering folder)
  cmake_parse_arguments(PARSE_ARGV 1 arg "" "" "ALLOWS")
  file(GLOB_RECURSE files CONFIGURE_DEPENDS
    ${PROJECT_SOURCE_DIR}/src/${folder}/*.cpp ${PROJECT_SOURCE_DIR}/src/${folder}/*.hpp)
  foreach(file IN LISTS files)
    file(STRINGS ${file} includes REGEX "^#include \"[a-z_0-9]+/")
    foreach(line IN LISTS includes)
      string(REGEX REPLACE "^#include \"([a-z_0-9]+)/.*" "\\1" included ${line})
      if(included IN_LIST QUORVEX_LAYERED_FOLDERS AND NOT included IN_LIST arg_ALLOWS)
        file(RELATIVE_PATH shown ${PROJECT_SOURCE_DIR} ${file})
        message(FATAL_ERROR "${shown}: src/${folder}/ may not include ${included}/ (${line}); "
                            "see the layering in src/CMakeLists.txt")
      endif()
    endforeach()
  endforeach()
endfunction()
