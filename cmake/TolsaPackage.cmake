# Installs the kernel and the agentic adapter as the CMake package `tolsa`: public headers,
# static libraries, exported targets tolsa::kernel and tolsa::agentic, and a config file that finds
# their dependencies. Everything here belongs to the install component tolsa_development, which the
# wheel build leaves out.
include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

set(tolsa_package_dir ${CMAKE_INSTALL_LIBDIR}/cmake/tolsa)

install(TARGETS tolsa_kernel tolsa_agentic
  EXPORT tolsaTargets
  ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT tolsa_development)
install(DIRECTORY ${PROJECT_SOURCE_DIR}/kernel/include/ ${PROJECT_SOURCE_DIR}/adapters/agentic/include/
  DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}
  COMPONENT tolsa_development
  FILES_MATCHING PATTERN "*.hpp")
install(EXPORT tolsaTargets
  NAMESPACE tolsa::
  DESTINATION ${tolsa_package_dir}
  COMPONENT tolsa_development)

configure_package_config_file(${CMAKE_CURRENT_LIST_DIR}/tolsaConfig.cmake.in
  ${PROJECT_BINARY_DIR}/tolsaConfig.cmake
  INSTALL_DESTINATION ${tolsa_package_dir})
# Before 1.0 a minor release may change the interface.
write_basic_package_version_file(${PROJECT_BINARY_DIR}/tolsaConfigVersion.cmake
  VERSION ${PROJECT_VERSION}
  COMPATIBILITY SameMinorVersion)
install(FILES ${PROJECT_BINARY_DIR}/tolsaConfig.cmake ${PROJECT_BINARY_DIR}/tolsaConfigVersion.cmake
  DESTINATION ${tolsa_package_dir}
  COMPONENT tolsa_development)
