# Dependencies of the Windows cross build. tools/setup-windows-build prepares
# QUORVEX_WINDOWS_DEPS: a directory holding only a link to Debian's Boost headers,
# and nghttp2 compiled from Debian's source with the cross compiler.
set(QUORVEX_WINDOWS_DEPS "${CMAKE_BINARY_DIR}/_deps" CACHE PATH
    "Prepared Windows dependencies (tools/setup-windows-build)")

set(boost_include_dir ${QUORVEX_WINDOWS_DEPS}/boost-include)
set(nghttp2_dir ${QUORVEX_WINDOWS_DEPS}/nghttp2)
if(NOT EXISTS ${boost_include_dir}/boost/version.hpp OR NOT EXISTS ${nghttp2_dir}/lib/libnghttp2.a)
  message(FATAL_ERROR "The Windows dependencies are missing from ${QUORVEX_WINDOWS_DEPS}; "
                      "run tools/setup-windows-build first.")
endif()

# Boost is header-only here (Asio, Beast, and JSON through its header-only source).
# The directory holds nothing but Boost, so no other host header can leak into the
# cross build; imported include directories are system ones, so Boost's own
# warnings never trip -Werror.
add_library(Boost::headers INTERFACE IMPORTED)
set_target_properties(Boost::headers PROPERTIES
  INTERFACE_INCLUDE_DIRECTORIES ${boost_include_dir}
  INTERFACE_COMPILE_DEFINITIONS "BOOST_ALL_NO_LIB;WIN32_LEAN_AND_MEAN;NOMINMAX"
  INTERFACE_LINK_LIBRARIES "ws2_32;mswsock;Threads::Threads")

set(boost_json_source ${CMAKE_BINARY_DIR}/generated/boost_json.cpp)
file(CONFIGURE OUTPUT ${boost_json_source}
  CONTENT "// Boost.JSON's header-only implementation, compiled once for the whole build.\n#include <boost/json/src.hpp>\n")
add_library(quorvex_boost_json STATIC ${boost_json_source})
target_link_libraries(quorvex_boost_json PUBLIC Boost::headers)
target_compile_definitions(quorvex_boost_json PUBLIC BOOST_JSON_NO_LIB BOOST_CONTAINER_NO_LIB)
add_library(quorvex::boost_json ALIAS quorvex_boost_json)

add_library(quorvex::nghttp2 STATIC IMPORTED)
set_target_properties(quorvex::nghttp2 PROPERTIES
  IMPORTED_LOCATION ${nghttp2_dir}/lib/libnghttp2.a
  INTERFACE_INCLUDE_DIRECTORIES ${nghttp2_dir}/include
  INTERFACE_COMPILE_DEFINITIONS NGHTTP2_STATICLIB
  INTERFACE_LINK_LIBRARIES ws2_32)

# GoogleTest from Debian's sources, built with the cross compiler. Its own code
# is not held to the project's warning flags.
if(QUORVEX_BUILD_TESTS AND NOT TARGET GTest::gtest_main)
  get_directory_property(project_compile_options COMPILE_OPTIONS)
  set_directory_properties(PROPERTIES COMPILE_OPTIONS "")
  set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
  set(BUILD_GMOCK ON CACHE BOOL "" FORCE)
  add_subdirectory(/usr/src/googletest ${CMAKE_BINARY_DIR}/_googletest EXCLUDE_FROM_ALL)
  set_directory_properties(PROPERTIES COMPILE_OPTIONS "${project_compile_options}")
endif()
