# Man pages, the package's own files and the Debian package (make deb).
#
# With ZELQ_PACKAGE=ON and CMAKE_INSTALL_PREFIX=/usr the install rules lay
# files out as Debian expects: /etc/zelq/zelq.conf (a conffile), the unit,
# the logrotate file, the modules in the multiarch library folder, and no
# RPATH. CPack's DEB generator then packs that install.

# Man pages, compressed as Debian installs them.
set(ZELQ_MAN_PAGES zelq.8 zelq.conf.5 cot-send.1)
set(ZELQ_MAN_OUTPUTS "")
foreach(page IN LISTS ZELQ_MAN_PAGES)
  string(REGEX REPLACE ".*\\.([0-9])$" "\\1" section ${page})
  set(source ${PROJECT_SOURCE_DIR}/man/${page})
  set(output ${PROJECT_BINARY_DIR}/man/${page}.gz)
  add_custom_command(OUTPUT ${output}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${PROJECT_BINARY_DIR}/man
    COMMAND sh -c "gzip -9n -c \"$0\" > \"$1\"" ${source} ${output}
    DEPENDS ${source} VERBATIM)
  list(APPEND ZELQ_MAN_OUTPUTS ${output})
  install(FILES ${output} DESTINATION ${CMAKE_INSTALL_MANDIR}/man${section})
endforeach()
add_custom_target(man_pages ALL DEPENDS ${ZELQ_MAN_OUTPUTS})

if(NOT ZELQ_PACKAGE)
  install(FILES examples/zelq.conf DESTINATION ${CMAKE_INSTALL_SYSCONFDIR}/zelq)
  return()
endif()

set(ZELQ_FULL_MODULE_DIR ${CMAKE_INSTALL_PREFIX}/${ZELQ_INSTALL_MODULE_DIR})
configure_file(packaging/zelq.conf.in ${PROJECT_BINARY_DIR}/packaging/zelq.conf @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/packaging/zelq.conf DESTINATION ${CMAKE_INSTALL_FULL_SYSCONFDIR}/zelq)
install(FILES packaging/zelq.logrotate DESTINATION ${CMAKE_INSTALL_FULL_SYSCONFDIR}/logrotate.d RENAME zelq)
# Debian 12 keeps units in /lib; /usr/lib would alias them for dpkg.
install(FILES packaging/zelq.service DESTINATION /lib/systemd/system)
install(FILES examples/zelq.conf examples/events.xml examples/hostile.xml examples/friendly.xml examples/neutral.xml
  DESTINATION ${CMAKE_INSTALL_DOCDIR}/examples)
install(DIRECTORY examples/prometheus DESTINATION ${CMAKE_INSTALL_DOCDIR}/examples)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME zelq)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGING_INSTALL_PREFIX ${CMAKE_INSTALL_PREFIX})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "sensor host storing Cursor-on-Target reports in an audit log")
set(CPACK_PACKAGE_DESCRIPTION "zelq loads sensor modules, runs each configured sensor on its own thread \
and stores what the sensors report in an audit log (SQLite or PostgreSQL). Its CoT module listens \
for Cursor-on-Target XML events over UDP. The package holds the program, the host library with \
its headers and pkg-config file, the CoT module, cot-send, a systemd unit and man pages.")
set(CPACK_PACKAGE_CONTACT "zelq maintainers <root@localhost>")
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_STRIP_FILES ON)
# Library dependencies come from dpkg-shlibdeps; libzelq is the package's own.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS_PRIVATE_DIRS ${PROJECT_BINARY_DIR}/lib)
set(CPACK_DEBIAN_PACKAGE_DEPENDS "adduser")
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "logrotate")
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
  ${PROJECT_SOURCE_DIR}/packaging/debian/conffiles
  ${PROJECT_SOURCE_DIR}/packaging/debian/triggers
  ${PROJECT_SOURCE_DIR}/packaging/debian/postinst
  ${PROJECT_SOURCE_DIR}/packaging/debian/prerm
  ${PROJECT_SOURCE_DIR}/packaging/debian/postrm)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
include(CPack)
