# Install rules: the programs, the two libraries, the header, the CMake
# package `testserver` (target testserver::message) and testserver.pc.
include(CMakePackageConfigHelpers)

# Every program of the product that this build makes.
foreach(program testserver_server testserver_loadtool testserver_msgpeer)
  if(TARGET ${program})
    install(TARGETS ${program} RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
  endif()
endforeach()

install(TARGETS testserver_message testserver_platform
        EXPORT testserverTargets
        ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR})
install(FILES ${PROJECT_SOURCE_DIR}/message/message.h
        DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/message)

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
