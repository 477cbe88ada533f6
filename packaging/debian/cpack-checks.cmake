# Read by cpack before it packs (CPACK_PROJECT_CONFIG_FILE): a Debian package must
# install under /usr, and the systemd unit names the binary under the prefix the
# build tree was configured with, so a .deb is built only from a /usr tree.
if(CPACK_GENERATOR STREQUAL "DEB" AND NOT CPACK_PACKAGING_INSTALL_PREFIX STREQUAL "/usr")
  message(FATAL_ERROR "A Debian package installs under /usr, but this build tree was configured with "
    "CMAKE_INSTALL_PREFIX=${CPACK_PACKAGING_INSTALL_PREFIX}: configure another one with "
    "-DCMAKE_INSTALL_PREFIX=/usr (tests/package/test-deb does).")
endif()
