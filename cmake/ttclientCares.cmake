# c-ares, the name resolver under ttclient's connect, as the target c-ares::cares: from c-ares's
# own CMake package where the system has one, else from its header and library (Debian 12 ships
# no CMake package for it). Installed beside ttclientConfig.cmake, which includes it too: a
# static ttclient leaves c-ares for the program to link. Whoever includes it checks the target.
if(NOT TARGET c-ares::cares)
  find_package(c-ares CONFIG QUIET)
endif()
if(NOT TARGET c-ares::cares)
  find_path(TTCLIENT_CARES_INCLUDE_DIR ares.h)
  find_library(TTCLIENT_CARES_LIBRARY NAMES cares)
  if(TTCLIENT_CARES_INCLUDE_DIR AND TTCLIENT_CARES_LIBRARY)
    add_library(c-ares::cares UNKNOWN IMPORTED)
    set_target_properties(c-ares::cares PROPERTIES
      IMPORTED_LOCATION "${TTCLIENT_CARES_LIBRARY}"
      INTERFACE_INCLUDE_DIRECTORIES "${TTCLIENT_CARES_INCLUDE_DIR}")
  endif()
endif()
