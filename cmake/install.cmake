# Install rules: the programs, the two libraries, the header, the CMake
# package `testserver` (target testserver::message), testserver.pc, the
# Wireshark dissector, and the documents (README.md and docs/) with the
# notices of third-party code inside the programs; and cpack's archive of all
# of it.
include(CMakePackageConfigHelpers)

# Every program of the product that this build makes.
foreach(program testserver_server testserver_loadtool testserver_msgpeer)
  if(TARGET ${program})
    install(TARGETS ${program} RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
  endif()
endforeach()

# Their manual pages (man -l man/server.1 reads one in the source tree).
if(NOT WIN32)
  foreach(program server loadtool msgpeer)
    if(TARGET testserver_${program})
      install(FILES ${PROJECT_SOURCE_DIR}/man/${program}.1 DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
    endif()
  endforeach()
endif()

install(TARGETS testserver_message testserver_platform
        EXPORT testserverTargets
        ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR})
# message.h includes the records and both sets of calls; the whole-record
# calls take the platform's socket handle.
install(FILES ${PROJECT_SOURCE_DIR}/message/message.h ${PROJECT_SOURCE_DIR}/message/records.h
              ${PROJECT_SOURCE_DIR}/message/logged.h ${PROJECT_SOURCE_DIR}/message/whole.h
        DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/message)
install(FILES ${PROJECT_SOURCE_DIR}/platform/socket.h ${PROJECT_SOURCE_DIR}/platform/os.h
        DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/platform)

set(TESTSERVER_CMAKE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/testserver)
install(EXPORT testserverTargets
        NAMESPACE testserver::
        FILE testserverTargets.cmake
        DESTINATION ${TESTSERVER_CMAKE_DIR})
configure_package_config_file(
  ${CMAKE_CURRENT_LIST_DIR}/testserverConfig.cmake.in
  ${PROJECT_BINARY_DIR}/testserverConfig.cmake
  INSTALL_DESTINATION ${TESTSERVER_CMAKE_DIR})
write_basic_package_version_file(
  ${PROJECT_BINARY_DIR}/testserverConfigVersion.cmake
  COMPATIBILITY SameMajorVersion)
install(FILES ${PROJECT_BINARY_DIR}/testserverConfig.cmake
              ${PROJECT_BINARY_DIR}/testserverConfigVersion.cmake
        DESTINATION ${TESTSERVER_CMAKE_DIR})

# pkg-config: the prefix is found from where the file lies, so an unpacked
# archive works wherever it is put. The libraries in link order: the message
# layer needs the platform library, which needs threads or Winsock.
set(TESTSERVER_PKGCONFIG_DIR ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
if(IS_ABSOLUTE "${CMAKE_INSTALL_LIBDIR}" OR IS_ABSOLUTE "${CMAKE_INSTALL_INCLUDEDIR}")
  message(FATAL_ERROR "testserver.pc needs CMAKE_INSTALL_LIBDIR and CMAKE_INSTALL_INCLUDEDIR relative to the prefix")
endif()
file(RELATIVE_PATH TESTSERVER_PC_UP /root/${TESTSERVER_PKGCONFIG_DIR} /root)
string(REGEX REPLACE "/$" "" TESTSERVER_PC_UP "${TESTSERVER_PC_UP}")
if(WIN32)
  set(TESTSERVER_PC_SYSTEM_LIBS "-lws2_32")
else()
  set(TESTSERVER_PC_SYSTEM_LIBS "-pthread")
endif()
configure_file(${CMAKE_CURRENT_LIST_DIR}/testserver.pc.in ${PROJECT_BINARY_DIR}/testserver.pc @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/testserver.pc DESTINATION ${TESTSERVER_PKGCONFIG_DIR})

# The Wireshark dissector, for `tshark -X lua_script:` or a copy in the
# personal Lua plugins folder.
install(FILES ${PROJECT_SOURCE_DIR}/wireshark/tsmsg.lua
        DESTINATION ${CMAKE_INSTALL_DATADIR}/testserver/wireshark)

# README.md with its pages in docs/ beside it, so that its links work in the
# installed copy too.
install(FILES ${PROJECT_SOURCE_DIR}/README.md ${PROJECT_SOURCE_DIR}/LICENSE
        DESTINATION ${CMAKE_INSTALL_DOCDIR})
install(DIRECTORY ${PROJECT_SOURCE_DIR}/docs/ DESTINATION ${CMAKE_INSTALL_DOCDIR}/docs)
# Code of others that is compiled or linked into the programs, and whose
# licence asks that its notice travel with them: winpthreads in the
# statically linked MinGW-w64 programs, CLI11 in msgpeer.
set(notices ${PROJECT_SOURCE_DIR}/packaging/notices)
if(MINGW)
  install(FILES ${notices}/winpthreads.txt DESTINATION ${CMAKE_INSTALL_DOCDIR}/notices)
endif()
if(TARGET testserver_msgpeer)
  install(FILES ${notices}/CLI11.txt DESTINATION ${CMAKE_INSTALL_DOCDIR}/notices)
endif()

if(TESTSERVER_IS_TOP_LEVEL)
  set(CPACK_PACKAGE_NAME testserver)
  set(CPACK_PACKAGE_VENDOR "the testserver authors")
  set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "${PROJECT_DESCRIPTION}")
  set(CPACK_RESOURCE_FILE_LICENSE ${PROJECT_SOURCE_DIR}/LICENSE)
  set(CPACK_RESOURCE_FILE_README ${PROJECT_SOURCE_DIR}/README.md)
  if(WIN32)
    set(CPACK_GENERATOR ZIP)
  else()
    set(CPACK_GENERATOR TGZ)
  endif()
  set(CPACK_PACKAGE_FILE_NAME testserver-${PROJECT_VERSION}-${CMAKE_SYSTEM_NAME}-${CMAKE_SYSTEM_PROCESSOR})
  set(CPACK_PACKAGE_DIRECTORY ${PROJECT_BINARY_DIR}/packages)
  set(CPACK_SOURCE_GENERATOR "")
  include(CPack)
endif()
