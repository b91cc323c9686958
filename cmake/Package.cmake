# What integrators ship inside their host, installed by cmake --install
# (make install PREFIX=...) or packaged by make package as two Debian
# packages:
#   pagebook-helpers   the programs and their manual pages (component helpers)
#   pagebook-host-dev  the host kit: headers, static library, pkg-config file
#                      (component dev)
# Each package carries its copyright file and changelog in
# share/doc/<package>/.

# Installing and packaging take what is built and build nothing: make
# install and make package build first, and the package test packages the
# tree the suite has just built (its test targets must not be rebuilt on
# the way).
set(CMAKE_SKIP_INSTALL_ALL_DEPENDENCY ON)

# What the packages hold is all that a tree without tests builds (the
# top CMakeLists.txt): the programs, the host kit and the manual pages.
set(PAGEBOOK_PROGRAMS bookseal resbundle pagehost kxhost)
set(PAGEBOOK_SHIPPED ${PAGEBOOK_PROGRAMS} pagebook_host manpages)

install(TARGETS ${PAGEBOOK_PROGRAMS}
        RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT helpers)
install(FILES ${PAGEBOOK_MANPAGES}
        DESTINATION ${CMAKE_INSTALL_MANDIR}/man1 COMPONENT helpers)

install(TARGETS pagebook_host
        ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT dev
        PUBLIC_HEADER DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/pagebook
                      COMPONENT dev)
install(SCRIPT ${CMAKE_BINARY_DIR}/tools/install-pc.cmake COMPONENT dev)
# The .pc file is written with the mode of its template, which is the
# checkout's (0664 under umask 002): 0644, as every file installed. In a
# staging root (DESTDIR, the packages) its folder, made with the umask, is
# 0755 as the others; a system's own folder is left as it is.
string(CONFIGURE [[
  set(pc_dir "$ENV{DESTDIR}${CMAKE_INSTALL_PREFIX}/@CMAKE_INSTALL_LIBDIR@/pkgconfig")
  file(CHMOD "${pc_dir}/pagebook-host.pc"
       PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
  if(NOT "$ENV{DESTDIR}" STREQUAL "")
    file(CHMOD "${pc_dir}" PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE
         GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
  endif()
]] pc_mode @ONLY)
install(CODE "${pc_mode}" COMPONENT dev)
# A stripped install (cmake --install --strip, the packages) strips the
# programs; the archive keeps its symbols and loses its debugging sections.
string(CONFIGURE [[
  if(CMAKE_INSTALL_DO_STRIP)
    file(GLOB archive "$ENV{DESTDIR}${CMAKE_INSTALL_PREFIX}/@CMAKE_INSTALL_LIBDIR@/libpagebook-host.a")
    execute_process(COMMAND strip --strip-debug --remove-section=.comment
                            --remove-section=.note ${archive}
                    COMMAND_ERROR_IS_FATAL ANY)
  endif()
]] strip_archive @ONLY)
install(CODE "${strip_archive}" COMPONENT dev)

set(helpers_package pagebook-helpers)
set(dev_package pagebook-host-dev)
foreach(component helpers dev)
  set(package ${${component}_package})
  install(FILES ${PROJECT_SOURCE_DIR}/doc/copyright ${PAGEBOOK_CHANGELOG}
          DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/${package}
          COMPONENT ${component})
endforeach()

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME pagebook)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT
    "Pagebook helpers team <helpers@pagebook.example.org>")
# Installed into a staging folder (DESTDIR) under the prefix the package
# has, so that the pkg-config file, written by the install, names /usr.
set(CPACK_SET_DESTDIR ON)
set(CPACK_INSTALL_PREFIX /usr)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_ALL helpers dev)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SOURCE pagebook)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)

set(CPACK_DEBIAN_HELPERS_PACKAGE_NAME ${helpers_package})
set(CPACK_DEBIAN_HELPERS_PACKAGE_SECTION utils)
# Dependencies read off the shared libraries the programs link.
set(CPACK_DEBIAN_HELPERS_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_HELPERS_DESCRIPTION
"helper programs of a page-turning book authoring application
An authoring application for page-turning books starts these programs as
child processes:
 - bookseal seals a book file (a header that carries a fresh RC4 key
   sealed with XXTEA, then the encrypted book) and unseals it;
 - resbundle packs a resource folder into a pack appended to a host file,
   merges into it and restores it, and can be cancelled through its
   standard input;
 - pagehost serves a book folder over HTTP on a local port for preview
   (byte ranges, keep-alive), advertises it by DNS-SD and talks to its host
   through signals on the D-Bus session bus.
kxhost, a small host, drives all three from the command line.")

set(CPACK_DEBIAN_DEV_PACKAGE_NAME ${dev_package})
set(CPACK_DEBIAN_DEV_PACKAGE_SECTION libdevel)
set(CPACK_DEBIAN_DEV_PACKAGE_DEPENDS
    "${helpers_package} (= ${PROJECT_VERSION}), libsystemd-dev")
set(CPACK_DEBIAN_DEV_DESCRIPTION
"host kit for the page-turning book helpers (static library)
The host kit is what an application links to drive the programs of
pagebook-helpers as their host: seal and unseal a book with bookseal, pack
and restore a resource folder with resbundle (with a cancel handle), and
preview a book folder with pagehost, talking to it over the user's D-Bus
session bus.
This package holds the C++ headers, the static library and its pkg-config
file (pkg-config --cflags --libs pagebook-host).")

# The same source gives the same packages, byte for byte, in any folder
# on any day (the folders are kept out of the programs by the compile
# flags). Every time in the packages is the date of the latest entry of
# doc/changelog, as SOURCE_DATE_EPOCH, the way dpkg-buildpackage sets it:
# the dates of the manual pages (scdoc reads it; every custom command of
# the build runs with it), and the times of the archives' members, of the
# archives in the .deb and of their gzip headers (CPack reads it, and
# writes root:root owners and the members in sorted order). The folders
# the install makes are 0755 whatever the umask; the modes of the .deb's
# own members are those of the files cpack writes (make package runs it
# under umask 022).
find_program(DPKG_PARSECHANGELOG dpkg-parsechangelog REQUIRED)
execute_process(
  COMMAND ${DPKG_PARSECHANGELOG} -l ${PROJECT_SOURCE_DIR}/doc/changelog
          -S Timestamp
  OUTPUT_VARIABLE PAGEBOOK_SOURCE_DATE_EPOCH OUTPUT_STRIP_TRAILING_WHITESPACE
  COMMAND_ERROR_IS_FATAL ANY)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS
             ${PROJECT_SOURCE_DIR}/doc/changelog)
set_property(GLOBAL PROPERTY RULE_LAUNCH_CUSTOM
  "${CMAKE_COMMAND} -E env SOURCE_DATE_EPOCH=${PAGEBOOK_SOURCE_DATE_EPOCH}")
file(CONFIGURE OUTPUT ${CMAKE_BINARY_DIR}/CPackSourceDate.cmake
     CONTENT "set(ENV{SOURCE_DATE_EPOCH} @PAGEBOOK_SOURCE_DATE_EPOCH@)\n"
     @ONLY)
set(CPACK_PROJECT_CONFIG_FILE ${CMAKE_BINARY_DIR}/CPackSourceDate.cmake)
set(CPACK_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS
    OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE
    WORLD_READ WORLD_EXECUTE)

include(CPack)
