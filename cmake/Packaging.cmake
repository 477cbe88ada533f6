# Installation and the Debian package: `cmake --install` lays out the service, its
# systemd unit and its documentation; `cpack -G DEB` packs exactly those files with
# maintainer scripts that enable, start, restart and stop the service.
if(NOT CMAKE_SYSTEM_NAME STREQUAL "Linux")
  # The Windows service is installed by its MSI, or by hand with sc.exe (docs/windows.md).
  return()
endif()

# Debian names the documentation directory after the package, not after the CMake
# project (whose name cannot contain a dash).
set(CMAKE_INSTALL_DOCDIR "share/doc/quorvex-helper" CACHE PATH "Documentation root (share/doc/quorvex-helper)")
include(GNUInstallDirs)

# Directories the install creates are 0755 whatever the umask of whoever builds.
set(CMAKE_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS
    OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)

# The unit names the binary under the prefix chosen at configure time, so an install
# under another prefix would leave a unit that starts nothing: refuse it before a
# file is copied. Staging goes through DESTDIR, which keeps the prefix (and so does
# CPack, with CPACK_SET_DESTDIR below).
set(installed_helper ${CMAKE_INSTALL_FULL_LIBEXECDIR}/quorvex-helper/quorvex-helper)
install(CODE "
  if(NOT \"\${CMAKE_INSTALL_PREFIX}\" STREQUAL \"${CMAKE_INSTALL_PREFIX}\")
    message(FATAL_ERROR \"The systemd unit names ${installed_helper}: configure with \"
      \"-DCMAKE_INSTALL_PREFIX=\${CMAKE_INSTALL_PREFIX} rather than installing with --prefix, \"
      \"or stage the install with DESTDIR.\")
  endif()")

# The service goes to libexec rather than sbin: systemd starts it, no user ever
# types its name, and that is what Debian's /usr/libexec is for. In sbin it would
# sit on root's PATH for no use, since started by hand it only refuses to run; root
# still reads its version with /usr/libexec/quorvex-helper/quorvex-helper --version,
# and `man quorvex-helper` finds its manual page all the same. Its own directory
# leaves room for helpers of its own without crowding libexec.
set(QUORVEX_INSTALLED_HELPER_DIR ${CMAKE_INSTALL_LIBEXECDIR}/quorvex-helper)
install(TARGETS quorvex-helper RUNTIME DESTINATION ${QUORVEX_INSTALLED_HELPER_DIR})
# A stripped install (--strip, and CPack's) drops the compilers' version strings
# too, as Debian's own packages do: strip keeps .comment, and lintian asks why.
install(CODE "
  if(CMAKE_INSTALL_DO_STRIP AND EXISTS \"${CMAKE_OBJCOPY}\")
    execute_process(COMMAND \"${CMAKE_OBJCOPY}\" --remove-section=.comment \"\$ENV{DESTDIR}${installed_helper}\"
                    COMMAND_ERROR_IS_FATAL ANY)
  endif()")

# Debian 12 keeps system units in /lib/systemd/system (they move under /usr only
# once the /usr merge is finished); systemd also reads /usr/local/lib/systemd/system,
# so an install under /usr/local keeps its unit beside its binary.
set(QUORVEX_SYSTEMD_UNIT_DIR "" CACHE PATH
    "Where the systemd unit goes; empty: /lib/systemd/system for the prefix /usr, else PREFIX/lib/systemd/system")
if(NOT QUORVEX_SYSTEMD_UNIT_DIR STREQUAL "")
  set(unit_dir ${QUORVEX_SYSTEMD_UNIT_DIR})
elseif(CMAKE_INSTALL_PREFIX STREQUAL "/usr")
  set(unit_dir /lib/systemd/system)
else()
  set(unit_dir ${CMAKE_INSTALL_PREFIX}/lib/systemd/system)
endif()

# The installed unit is packaging/quorvex-helper.service, the one docs/operating.md
# installs by hand, with ExecStart= naming the installed binary and Documentation=
# the installed README: one unit to maintain. Not the manual page: for a man: entry
# `systemd-analyze verify` runs man, and fails the unit where man-db is not
# installed (minimal systems, tests/package/test-systemd's container).
set(unit_source ${PROJECT_SOURCE_DIR}/packaging/quorvex-helper.service)
set(installed_unit ${CMAKE_BINARY_DIR}/packaging/quorvex-helper.service)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${unit_source})
file(READ ${unit_source} unit)
string(REGEX REPLACE "^(#[^\n]*\n)+"
  "# systemd unit for the helper service, installed with it by cmake/Packaging.cmake.\n" unit "${unit}")
string(REGEX REPLACE "\nExecStart=[^\n]*" "\nExecStart=${installed_helper}" unit "${unit}")
string(REGEX REPLACE "\nDescription=([^\n]*)"
  "\nDescription=\\1\nDocumentation=file:${CMAKE_INSTALL_FULL_DOCDIR}/README.md" unit "${unit}")
string(FIND "${unit}" "\nExecStart=${installed_helper}\n" exec_start_at)
if(exec_start_at EQUAL -1)
  message(FATAL_ERROR "${unit_source} has no ExecStart= line to point at ${installed_helper}")
endif()
file(GENERATE OUTPUT ${installed_unit} CONTENT "${unit}")
install(FILES ${installed_unit} DESTINATION ${unit_dir})

# The manual page, quorvex-helper(8): an administrator who finds the unit running
# looks there first. Written by hand in roff rather than made from --help, which
# says too little for an operator; the paths in it are the installed ones, and
# Debian wants it compressed with gzip -9n.
string(TIMESTAMP QUORVEX_MANPAGE_DATE "%Y-%m-%d" UTC)  # honours SOURCE_DATE_EPOCH
configure_file(${PROJECT_SOURCE_DIR}/packaging/quorvex-helper.8.in
               ${CMAKE_BINARY_DIR}/packaging/quorvex-helper.8 @ONLY)
execute_process(COMMAND gzip -9nc ${CMAKE_BINARY_DIR}/packaging/quorvex-helper.8
                OUTPUT_FILE ${CMAKE_BINARY_DIR}/packaging/quorvex-helper.8.gz
                COMMAND_ERROR_IS_FATAL ANY)
install(FILES ${CMAKE_BINARY_DIR}/packaging/quorvex-helper.8.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man8)

# Debian wants its copyright file (the LICENSE in machine-readable form) and a
# changelog compressed with gzip -9n in the documentation directory, and the README
# goes there for every install. The LICENSE itself does not: the copyright file
# holds the same licence, and a second copy is what lintian calls an extra licence
# file.
set(QUORVEX_PACKAGE_MAINTAINER "The quorvex-helper developers <maintainers@quorvex-helper.invalid>"
    CACHE STRING "Maintainer of the Debian package: Name <address>")
string(TIMESTAMP QUORVEX_CHANGELOG_DATE "%a, %d %b %Y %H:%M:%S +0000" UTC) # honours SOURCE_DATE_EPOCH
configure_file(${PROJECT_SOURCE_DIR}/packaging/debian/changelog.in
               ${CMAKE_BINARY_DIR}/packaging/changelog @ONLY)
execute_process(COMMAND gzip -9nc ${CMAKE_BINARY_DIR}/packaging/changelog
                OUTPUT_FILE ${CMAKE_BINARY_DIR}/packaging/changelog.gz
                COMMAND_ERROR_IS_FATAL ANY)
install(FILES ${PROJECT_SOURCE_DIR}/README.md
              ${PROJECT_SOURCE_DIR}/packaging/debian/copyright ${CMAKE_BINARY_DIR}/packaging/changelog.gz
        DESTINATION ${CMAKE_INSTALL_DOCDIR})
# The documents the README links to, under the same relative names, so that its
# links work in the installed copy too: an operator of the package reads
# docs/operating.md there.
install(FILES ${PROJECT_SOURCE_DIR}/docs/operating.md ${PROJECT_SOURCE_DIR}/docs/api.md
              ${PROJECT_SOURCE_DIR}/docs/architecture.md ${PROJECT_SOURCE_DIR}/docs/windows.md
        DESTINATION ${CMAKE_INSTALL_DOCDIR}/docs)

# cpack -G DEB: the package holds what `cmake --install` installs, under the same
# prefix; build it from a tree configured with -DCMAKE_INSTALL_PREFIX=/usr
# (packaging/debian/cpack-checks.cmake refuses any other).
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME quorvex-helper)
set(CPACK_PACKAGE_VENDOR "The quorvex-helper developers")
set(CPACK_PACKAGE_CONTACT "${QUORVEX_PACKAGE_MAINTAINER}")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "privileged local service that starts one allowed program")
set(CPACK_PACKAGE_DESCRIPTION
  "quorvex-helper runs as a systemd service with elevated rights and starts, on
behalf of client applications on the same machine, one program whose SHA-256
digest was fixed when the service was built. It listens on 127.0.0.1:47890
only, speaks HTTP/1.x and cleartext HTTP/2, keeps the last lines of the
program's standard error in memory, and keeps nothing on disk.")
set(CPACK_SET_DESTDIR ON)
set(CPACK_PACKAGING_INSTALL_PREFIX ${CMAKE_INSTALL_PREFIX})
set(CPACK_STRIP_FILES ON)
set(CPACK_PROJECT_CONFIG_FILE ${PROJECT_SOURCE_DIR}/packaging/debian/cpack-checks.cmake)

set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${QUORVEX_PACKAGE_MAINTAINER}")
set(CPACK_DEBIAN_PACKAGE_SECTION admin)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
  ${PROJECT_SOURCE_DIR}/packaging/debian/postinst
  ${PROJECT_SOURCE_DIR}/packaging/debian/prerm
  ${PROJECT_SOURCE_DIR}/packaging/debian/postrm)
# Maintainer scripts 0755 and control files 0644 in the package, whatever the
# modes of the checkout they come from.
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
include(CPack)
