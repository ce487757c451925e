# What `cmake --install` puts where, and the Debian package CPack makes of it
# (scripts/package.sh builds, installs and checks it).
include(GNUInstallDirs)

set(FERNHOLD_DOC_DIR "${CMAKE_INSTALL_DATAROOTDIR}/doc/fernhold")
install(FILES README.md SECURITY.md LICENSE packaging/debian/copyright
        DESTINATION "${FERNHOLD_DOC_DIR}")
# PAM reads only /etc/pam.d: with the prefix /usr (the package's) this is where the file lands.
install(FILES config/pam.d/fernhold DESTINATION "${CMAKE_INSTALL_FULL_SYSCONFDIR}/pam.d")
# The service's settings; they hold the password in plain text.
install(FILES config/option.ini DESTINATION "${CMAKE_INSTALL_FULL_SYSCONFDIR}/fernhold"
        PERMISSIONS OWNER_READ OWNER_WRITE)

# Manual pages and the Debian changelog go compressed, without time stamps, so that the same
# sources give the same package.
find_program(GZIP_PROGRAM gzip REQUIRED)
set(compressed)
foreach(source docs/man/fernhold.1 docs/man/fernhold-gui.1 packaging/debian/changelog)
  get_filename_component(name "${source}" NAME)
  if(name STREQUAL "changelog")
    set(name "changelog.Debian")
  endif()
  set(output "${CMAKE_BINARY_DIR}/compressed/${name}.gz")
  add_custom_command(OUTPUT "${output}"
                     COMMAND "${CMAKE_COMMAND}" -E make_directory "${CMAKE_BINARY_DIR}/compressed"
                     COMMAND "${GZIP_PROGRAM}" -9n -c "${CMAKE_SOURCE_DIR}/${source}" > "${output}"
                     DEPENDS "${CMAKE_SOURCE_DIR}/${source}" VERBATIM)
  list(APPEND compressed "${output}")
endforeach()
add_custom_target(fernhold_docs ALL DEPENDS ${compressed})
install(FILES "${CMAKE_BINARY_DIR}/compressed/fernhold.1.gz"
              "${CMAKE_BINARY_DIR}/compressed/fernhold-gui.1.gz"
        DESTINATION "${CMAKE_INSTALL_MANDIR}/man1")
install(FILES "${CMAKE_BINARY_DIR}/compressed/changelog.Debian.gz"
        DESTINATION "${FERNHOLD_DOC_DIR}")

set(CPACK_GENERATOR "DEB")
set(CPACK_PACKAGE_NAME "fernhold")
set(CPACK_PACKAGE_VERSION "${PROJECT_VERSION}")
set(CPACK_PACKAGE_CONTACT "Fernhold developers <fernhold@lists.fernhold.invalid>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "remote-desktop server for VNC viewers")
set(CPACK_PACKAGE_DESCRIPTION
    "Fernhold shows an X display to VNC viewers that connect over TCP (RFB 3.3/3.6),\n\
applies their keyboard and pointer input, and offers file and folder transfer,\n\
text chat, logon with a system account, stream-encryption plugins, reverse\n\
connections and a browser viewer on a second port. It comes as a headless\n\
program that can install itself as a systemd service, and as a desktop program\n\
with its settings in a window and a tray icon.")
set(CPACK_PACKAGING_INSTALL_PREFIX "/usr")
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_RELEASE 1)
set(CPACK_DEBIAN_PACKAGE_SECTION "net")
set(CPACK_DEBIAN_PACKAGE_PRIORITY "optional")
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "novnc")
set(CPACK_DEBIAN_PACKAGE_SUGGESTS "tigervnc-viewer")
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
    "${CMAKE_SOURCE_DIR}/packaging/debian/conffiles;${CMAKE_SOURCE_DIR}/packaging/debian/prerm")
include(CPack)
