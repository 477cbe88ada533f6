# Every dependency is a Debian package installed by tools/setup.
find_package(Threads REQUIRED)

if(WIN32)
  # Windows cross build: header-only Boost, nghttp2 compiled from Debian's source.
  include(${CMAKE_CURRENT_LIST_DIR}/WindowsDependencies.cmake)
else()
  find_package(Boost 1.81 REQUIRED COMPONENTS json)
  find_package(PkgConfig REQUIRED)
  pkg_check_modules(NGHTTP2 REQUIRED IMPORTED_TARGET libnghttp2)
  # logind's view of who has a login session: the default caller policy.
  pkg_check_modules(SYSTEMD REQUIRED IMPORTED_TARGET libsystemd)
  # SHA-256: the crypto library libsystemd already brings into the process.
  pkg_check_modules(GCRYPT REQUIRED IMPORTED_TARGET libgcrypt)
  add_library(quorvex::boost_json ALIAS Boost::json)
  add_library(quorvex::nghttp2 ALIAS PkgConfig::NGHTTP2)
endif()
