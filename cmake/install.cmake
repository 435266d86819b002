# Installs the libraries, their headers and a CMake package, so that another
# project can use them with
#
#   find_package(quarn_profile 0.1 CONFIG REQUIRED)
#   target_link_libraries(app PRIVATE quarn::profile quarn::io)
#
# Targets: quarn::profile (the analyses), quarn::io (reading and writing
# profile documents), quarn::output (result documents, tables and CSV) and
# quarn::synth (synthetic profiles). The tool is installed when it is built.
include(CMakePackageConfigHelpers)

set(QUARN_PACKAGE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/quarn_profile)

# quarn_json_text and quarn_memory_advice are private parts of the readers and
# writers; their archives are installed for the static libraries to link.
install(TARGETS quarn_profile quarn_io quarn_output quarn_trace quarn_synth quarn_json_text
                quarn_memory_advice
    EXPORT quarn_profile_targets
    ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR}
    LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
    RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(DIRECTORY
        ${PROJECT_SOURCE_DIR}/include/
        ${PROJECT_SOURCE_DIR}/io/include/
        ${PROJECT_SOURCE_DIR}/io/output/include/
        ${PROJECT_SOURCE_DIR}/io/trace/include/
        ${PROJECT_SOURCE_DIR}/gen/include/
        ${PROJECT_BINARY_DIR}/generated/include/
    DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}
    FILES_MATCHING PATTERN "*.hpp")
install(EXPORT quarn_profile_targets
    NAMESPACE quarn::
    FILE quarn_profile-targets.cmake
    DESTINATION ${QUARN_PACKAGE_DIR})

configure_package_config_file(${PROJECT_SOURCE_DIR}/cmake/quarn_profile-config.cmake.in
    ${PROJECT_BINARY_DIR}/quarn_profile-config.cmake
    INSTALL_DESTINATION ${QUARN_PACKAGE_DIR})
# Before 1.0 a minor version may change the interface.
write_basic_package_version_file(${PROJECT_BINARY_DIR}/quarn_profile-config-version.cmake
    COMPATIBILITY SameMinorVersion)
install(FILES
        ${PROJECT_BINARY_DIR}/quarn_profile-config.cmake
        ${PROJECT_BINARY_DIR}/quarn_profile-config-version.cmake
    DESTINATION ${QUARN_PACKAGE_DIR})

if(QUARN_BUILD_TOOL)
    install(TARGETS quarn-profile RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
endif()
