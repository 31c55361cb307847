# Debian packages through CPack (`make deb`): one package per install component.
#   heckler          the bot, heckler.1, the systemd unit (disabled), the heckler system user
#   ttcli            the command-line client, ttcli.1 and its bash completion
#   libttclient-dev  the headers, the static library, the CMake package and ttclient.pc
# The library is static only: no shared library, so no soname to keep stable.
include(GNUInstallDirs)

# Where the unit goes: under the prefix by default, /lib/systemd/system in the packages.
set(HECKLER_SYSTEMD_UNITDIR "lib/systemd/system" CACHE STRING
    "Where the systemd unit is installed (an absolute path, or relative to the prefix)")
set(HECKLER_PACKAGE_CONTACT "heckler developers <heckler@example.org>" CACHE STRING
    "The Maintainer of the Debian packages")

install(TARGETS heckler RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT heckler)
install(FILES ${PROJECT_SOURCE_DIR}/bot/heckler.1 DESTINATION ${CMAKE_INSTALL_MANDIR}/man1
        COMPONENT heckler)
# The unit of contrib/ starts the program where the README's steps put it; the installed one
# starts it where it is installed.
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS
             ${PROJECT_SOURCE_DIR}/contrib/heckler.service)
file(READ ${PROJECT_SOURCE_DIR}/contrib/heckler.service _heckler_unit)
string(REPLACE "ExecStart=/usr/local/bin/heckler" "ExecStart=${CMAKE_INSTALL_FULL_BINDIR}/heckler"
       _heckler_unit "${_heckler_unit}")
file(WRITE ${CMAKE_BINARY_DIR}/unit/heckler.service "${_heckler_unit}")
install(FILES ${CMAKE_BINARY_DIR}/unit/heckler.service DESTINATION ${HECKLER_SYSTEMD_UNITDIR}
        COMPONENT heckler)

# ttcli, its manual and its bash completion (both made from its table of commands) are
# installed by ttcli/CMakeLists.txt, in the component ttcli.

# Each package's copyright and changelog, as Debian wants them in /usr/share/doc/<package>.
# The date is the build's, or SOURCE_DATE_EPOCH's where it is set.
string(TIMESTAMP _heckler_date "%a, %d %b %Y %H:%M:%S +0000" UTC)
foreach(package heckler ttcli libttclient-dev)
  set(component ${package})
  if(package STREQUAL "libttclient-dev")
    set(component dev)
  endif()
  file(WRITE ${CMAKE_BINARY_DIR}/deb-doc/${package}/changelog
       "${package} (${PROJECT_VERSION}) unstable; urgency=medium\n\n"
       "  * Release ${PROJECT_VERSION}.\n\n"
       " -- ${HECKLER_PACKAGE_CONTACT}  ${_heckler_date}\n")
  install(FILES ${PROJECT_SOURCE_DIR}/packaging/deb/copyright
                ${CMAKE_BINARY_DIR}/deb-doc/${package}/changelog
          DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/${package} COMPONENT ${component})
endforeach()

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME heckler)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_VENDOR "heckler developers")
set(CPACK_PACKAGE_CONTACT "${HECKLER_PACKAGE_CONTACT}")
# Each package's description begins with its own summary line, below; no common one goes first.
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "")
set(CPACK_PACKAGE_DIRECTORY ${CMAKE_BINARY_DIR}/packages)
set(CPACK_COMPONENTS_ALL heckler ttcli dev)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
# Man pages and changelogs compressed, as Debian keeps them.
set(CPACK_PRE_BUILD_SCRIPTS ${PROJECT_SOURCE_DIR}/cmake/PackagingCompress.cmake)

set(CPACK_DEBIAN_HECKLER_PACKAGE_NAME heckler)
set(CPACK_DEBIAN_HECKLER_PACKAGE_SECTION net)
set(CPACK_DEBIAN_HECKLER_PACKAGE_DEPENDS "adduser")
set(CPACK_DEBIAN_HECKLER_PACKAGE_CONTROL_EXTRA
    ${PROJECT_SOURCE_DIR}/packaging/deb/heckler/postinst
    ${PROJECT_SOURCE_DIR}/packaging/deb/heckler/prerm
    ${PROJECT_SOURCE_DIR}/packaging/deb/heckler/postrm)
string(CONCAT CPACK_COMPONENT_HECKLER_DESCRIPTION
    "chat bot for TeamTalk 5 servers\n"
    "heckler logs in to a TeamTalk 5 server as an ordinary user, joins a\n"
    "channel and answers every text message it receives with an insult,\n"
    "unless the message begins with its code word: then it obeys the command\n"
    "that follows. It runs on a terminal, or unattended as a systemd service\n"
    "(installed disabled) that tells systemd when it is ready and alive.")

set(CPACK_DEBIAN_TTCLI_PACKAGE_NAME ttcli)
set(CPACK_DEBIAN_TTCLI_PACKAGE_SECTION net)
# The shell's line editing (shlibdeps finds it too; named so that it is never left out).
set(CPACK_DEBIAN_TTCLI_PACKAGE_DEPENDS "libedit2")
string(CONCAT CPACK_COMPONENT_TTCLI_DESCRIPTION
    "command-line client for TeamTalk 5 servers\n"
    "ttcli logs in to a TeamTalk 5 server, runs one command (or a shell of\n"
    "them, or watches the server's events), prints the server's answer as\n"
    "text or JSON and leaves: for operators and scripts.")

set(CPACK_DEBIAN_DEV_PACKAGE_NAME libttclient-dev)
set(CPACK_DEBIAN_DEV_PACKAGE_SECTION libdevel)
set(CPACK_DEBIAN_DEV_PACKAGE_DEPENDS "libssl-dev, libc-ares-dev")
set(CPACK_DEBIAN_DEV_PACKAGE_SUGGESTS "cmake, pkg-config")
string(CONCAT CPACK_COMPONENT_DEV_DESCRIPTION
    "C++20 client library for the TeamTalk 5 TCP text protocol\n"
    "ttclient talks to a TeamTalk 5 server: TLS, a core that any event loop\n"
    "can drive, a blocking client, typed commands and their answers, and a\n"
    "cache of the server's users and channels. This package has the headers,\n"
    "the static library, the CMake package (find_package(ttclient)) and\n"
    "ttclient.pc for pkg-config.")

include(CPack)
