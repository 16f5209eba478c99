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

# Three packages, as Debian ships a library: libzelq0 (the library),
# libzelq-dev (headers, the .so link, pkg-config) and zelq (the program, the
# module, cot-send, the unit and the configuration), which needs exactly its
# own build's library. The Maintainer field is the builder's to give.
set(ZELQ_PACKAGE_MAINTAINER "" CACHE STRING "The packages' Maintainer field, \"Name <address>\"")
if(NOT ZELQ_PACKAGE_MAINTAINER MATCHES "^[^<>]+ <[^<>@ ]+@[^<>@ ]+>$")
  message(FATAL_ERROR "ZELQ_PACKAGE_MAINTAINER must be \"Name <address>\" (packaging/build-deb takes it from "
    "DEBFULLNAME and DEBEMAIL, or from git config user.name and user.email); it is \"${ZELQ_PACKAGE_MAINTAINER}\"")
endif()

# Each package's copyright and changelog, in its documentation folder.
configure_file(packaging/debian/changelog.in ${PROJECT_BINARY_DIR}/packaging/changelog @ONLY)
add_custom_command(OUTPUT ${PROJECT_BINARY_DIR}/packaging/changelog.gz
  COMMAND sh -c "gzip -9n -c \"$0\" > \"$1\"" ${PROJECT_BINARY_DIR}/packaging/changelog
          ${PROJECT_BINARY_DIR}/packaging/changelog.gz
  DEPENDS ${PROJECT_BINARY_DIR}/packaging/changelog VERBATIM)
add_custom_target(package_changelog ALL DEPENDS ${PROJECT_BINARY_DIR}/packaging/changelog.gz)
foreach(pair IN ITEMS "lib:libzelq0" "dev:libzelq-dev" "zelq:zelq")
  string(REPLACE ":" ";" pair ${pair})
  list(GET pair 0 component)
  list(GET pair 1 package)
  install(FILES packaging/debian/copyright ${PROJECT_BINARY_DIR}/packaging/changelog.gz
    DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/${package} COMPONENT ${component})
endforeach()

set(CPACK_GENERATOR DEB)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_ALL lib dev zelq)
set(CPACK_PACKAGE_NAME zelq)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
# Each package's description starts with its own summary line; CPack would
# put a shared one before it.
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "")
set(CPACK_PACKAGING_INSTALL_PREFIX ${CMAKE_INSTALL_PREFIX})
set(CPACK_PACKAGE_CONTACT "${ZELQ_PACKAGE_MAINTAINER}")
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${ZELQ_PACKAGE_MAINTAINER}")
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)

set(CPACK_DEBIAN_LIB_PACKAGE_NAME libzelq0)
set(CPACK_DEBIAN_LIB_PACKAGE_SECTION libs)
set(CPACK_DEBIAN_LIB_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_LIB_PACKAGE_CONTROL_EXTRA ${PROJECT_SOURCE_DIR}/packaging/debian/libzelq0/triggers)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS ON)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS_POLICY "=")
set(CPACK_DEBIAN_LIB_DESCRIPTION "zelq host library
libzelq is the host library of the zelq sensor host: logging, memory,
reference-counted objects and hash containers, configuration, the
console, XML, JSON, UUIDs, the audit log and its stores, and device
interfaces, behind a C interface that zelq's modules call.")

set(CPACK_DEBIAN_DEV_PACKAGE_NAME libzelq-dev)
set(CPACK_DEBIAN_DEV_PACKAGE_SECTION libdevel)
set(CPACK_DEBIAN_DEV_PACKAGE_DEPENDS "libzelq0 (= ${PROJECT_VERSION})")
set(CPACK_DEBIAN_DEV_DESCRIPTION "zelq host library: development files
The C headers of libzelq, the link to the library and its pkg-config
file, for building modules of the zelq sensor host.")

set(CPACK_DEBIAN_ZELQ_PACKAGE_NAME zelq)
set(CPACK_DEBIAN_ZELQ_PACKAGE_SHLIBDEPS ON)
# libzelq is this build's own: dpkg-shlibdeps finds it in the build tree.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS_PRIVATE_DIRS ${PROJECT_BINARY_DIR}/lib)
set(CPACK_DEBIAN_ZELQ_PACKAGE_DEPENDS "adduser, debconf (>= 0.5) | debconf-2.0, libzelq0 (= ${PROJECT_VERSION})")
set(CPACK_DEBIAN_ZELQ_PACKAGE_RECOMMENDS "logrotate")
set(CPACK_DEBIAN_ZELQ_DESCRIPTION "sensor host storing Cursor-on-Target reports in an audit log
zelq loads sensor modules, runs each configured sensor on its own thread
and stores what the sensors report in an audit log (SQLite or
PostgreSQL). Its CoT module takes Cursor-on-Target events (XML or TAK
protocol v1) over UDP, TCP and TLS.

The package holds the program, the CoT module, cot-send, a systemd unit,
its configuration and man pages.")
set(CPACK_DEBIAN_ZELQ_PACKAGE_CONTROL_EXTRA
  ${PROJECT_SOURCE_DIR}/packaging/debian/conffiles
  ${PROJECT_SOURCE_DIR}/packaging/debian/templates
  ${PROJECT_SOURCE_DIR}/packaging/debian/config
  ${PROJECT_SOURCE_DIR}/packaging/debian/postinst
  ${PROJECT_SOURCE_DIR}/packaging/debian/prerm
  ${PROJECT_SOURCE_DIR}/packaging/debian/postrm)
include(CPack)
