# The C++ client's delivery: `cmake --install <build> --prefix P` copies the shared library (with
# its soname and version links), the public headers, a CMake package (find_package(vexa-ng CONFIG)
# gives the imported target vexa-ng::vexa-ng) and the pkg-config file vexa-ng.pc. Nothing else:
# the tests, benchmarks, examples and the static archive stay in the build tree.
#
# Public headers are include/vexaNG/ only: the C interface and the header-only C++ SDK. The
# lane-math prelude include/vexa_pack/ is not installed: no public header includes it, the engine
# compiles it in and embeds it as text in the C++ kernels it generates, so no client compiles it.
#
# No compile flag is imposed on clients. The engine keeps contraction off in its own code and in
# every kernel it builds; what a client compiles of it (the SDK headers) does no floating-point
# arithmetic, only copies values between the client and the workspace planes, so the replayed
# values and gradients are the same bits whatever flags the client uses.
include(CMakePackageConfigHelpers)

set(VEXA_CMAKE_PACKAGE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/vexa-ng)

install(TARGETS vexa-ng EXPORT vexa-ng-targets LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR})
install(DIRECTORY ${CMAKE_SOURCE_DIR}/include/vexaNG DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}
        FILES_MATCHING PATTERN "*.h")

install(EXPORT vexa-ng-targets NAMESPACE vexa-ng:: DESTINATION ${VEXA_CMAKE_PACKAGE_DIR})
configure_package_config_file(${CMAKE_SOURCE_DIR}/cmake/vexa-ng-config.cmake.in
                              ${CMAKE_BINARY_DIR}/vexa-ng-config.cmake
                              INSTALL_DESTINATION ${VEXA_CMAKE_PACKAGE_DIR})
# find_package(vexa-ng 2.N) accepts this release when it is 2.N or a later 2.x.
write_basic_package_version_file(${CMAKE_BINARY_DIR}/vexa-ng-config-version.cmake
                                 COMPATIBILITY SameMajorVersion)
install(FILES ${CMAKE_BINARY_DIR}/vexa-ng-config.cmake ${CMAKE_BINARY_DIR}/vexa-ng-config-version.cmake
        DESTINATION ${VEXA_CMAKE_PACKAGE_DIR})

# vexa-ng.pc names the prefix given at install time (`cmake --install --prefix` may differ from
# the configured one), so it is written when the install runs: configuring leaves the prefix as a
# placeholder that the install fills.
set(VEXA_PC_PREFIX "@CMAKE_INSTALL_PREFIX@")
foreach(dir LIBDIR INCLUDEDIR)
  if(IS_ABSOLUTE "${CMAKE_INSTALL_${dir}}")
    set(VEXA_PC_${dir} "${CMAKE_INSTALL_${dir}}")
  else()
    set(VEXA_PC_${dir} "\${prefix}/${CMAKE_INSTALL_${dir}}")
  endif()
endforeach()
configure_file(${CMAKE_SOURCE_DIR}/cmake/vexa-ng.pc.in ${CMAKE_BINARY_DIR}/vexa-ng.pc.in @ONLY)
install(CODE "configure_file(\"${CMAKE_BINARY_DIR}/vexa-ng.pc.in\" \"${CMAKE_BINARY_DIR}/vexa-ng.pc\" @ONLY)")
install(FILES ${CMAKE_BINARY_DIR}/vexa-ng.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
