# Debian packages (cpack -G DEB in a Linux build): the runtime libraries, the
# development files and the tools, each its own package, versioned from the
# project, with Depends from the binaries (dpkg-shlibdeps).
set(CPACK_PACKAGE_NAME quorvan)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_VENDOR "${PACKAGE_VENDOR}")
set(CPACK_PACKAGE_CONTACT "quorvan and horvex developers <root@localhost>" CACHE STRING
    "Maintainer field of the Debian packages")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Terminal network driver and clock link library over a serial line")
set(CPACK_PACKAGE_INSTALL_DIRECTORY quorvan)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_GENERATOR DEB)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_ALL runtime dev tools)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION libs)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_ENABLE_COMPONENT_DEPENDS ON)

set(CPACK_DEBIAN_RUNTIME_PACKAGE_NAME libquorvan${PROJECT_VERSION_MAJOR})
set(CPACK_DEBIAN_RUNTIME_PACKAGE_SECTION libs)
# The runtime package tells dpkg-shlibdeps which package gives libquorvan.so.1
# and libhorvex.so.1 to the programs that link them.
set(CPACK_DEBIAN_RUNTIME_PACKAGE_GENERATE_SHLIBS ON)
set(CPACK_DEBIAN_RUNTIME_PACKAGE_GENERATE_SHLIBS_POLICY ">=")
set(CPACK_COMPONENT_RUNTIME_DESCRIPTION
    "Terminal network driver and clock link library (runtime)\n libquorvan drives a network of field terminals over one serial line; libhorvex\n talks to a time clock on its own line.")

set(CPACK_DEBIAN_DEV_PACKAGE_NAME libquorvan-dev)
set(CPACK_DEBIAN_DEV_PACKAGE_SECTION libdevel)
set(CPACK_COMPONENT_DEV_DEPENDS runtime)
set(CPACK_COMPONENT_DEV_DESCRIPTION
    "Terminal network driver and clock link library (development files)\n Headers, .so links, pkg-config files, the CMake package and the manual pages\n of libquorvan and libhorvex.")

set(CPACK_DEBIAN_TOOLS_PACKAGE_NAME quorvan-tools)
set(CPACK_DEBIAN_TOOLS_PACKAGE_SECTION utils)
set(CPACK_COMPONENT_TOOLS_DEPENDS runtime)
set(CPACK_COMPONENT_TOOLS_DESCRIPTION
    "Terminal network driver and clock link library (tools)\n quorvan runs, watches and configures a terminal network; horvex reads and\n sets the time clock.")
# dpkg-shlibdeps of the tools looks for the runtime package's libraries in
# the build, not among installed packages.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS_PRIVATE_DIRS ${PROJECT_BINARY_DIR}/src/quorvan ${PROJECT_BINARY_DIR}/src/horvex)
include(CPack)
