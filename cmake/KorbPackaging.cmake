# The Debian packages of the install components (cmake/KorbInstall.cmake), made by CPack's DEB
# generator; scripts/package.sh runs it. korb holds the programs, their manual pages and the
# message file; korb-dev what a C++ program needs to build on the library.
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME korb)
set(CPACK_PACKAGE_VENDOR "Korb")
set(CPACK_PACKAGE_CONTACT "Korb developers <korb@localhost>")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)

set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_ALL programs dev)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)

set(CPACK_COMPONENT_PROGRAMS_DISPLAY_NAME "Korb programs")
# A package's description: its first line is the summary, the others the long description.
set(CPACK_DEBIAN_PROGRAMS_DESCRIPTION "Korb test program, shell and data-file utility
korb shows and edits the records of a data file on the terminal, nxsh evaluates calls of
the library's entries one line at a time, and nxutil creates, loads, dumps and checks data
files. With their manual pages and the library's message file QELVA.ERR.")
set(CPACK_DEBIAN_PROGRAMS_PACKAGE_NAME korb)
set(CPACK_DEBIAN_PROGRAMS_PACKAGE_SECTION misc)
# The libraries the programs link (libc, libsqlite3, libpq, libncursesw, libreadline) as dpkg-shlibdeps
# finds them.
set(CPACK_DEBIAN_PROGRAMS_PACKAGE_SHLIBDEPS ON)

set(CPACK_COMPONENT_DEV_DISPLAY_NAME "Korb development files")
set(CPACK_DEBIAN_DEV_DESCRIPTION "Korb data-access library: static libraries and headers
The library of N_X entries, its host runtime and its record manager (on SQLite files, and
on a PostgreSQL server for many stations) as static libraries, with the public headers, the
CMake package Korb (find_package(Korb), the target Korb::korb) and the pkg-config file korb.pc.")
set(CPACK_DEBIAN_DEV_PACKAGE_NAME korb-dev)
set(CPACK_DEBIAN_DEV_PACKAGE_SECTION libdevel)
# The static libraries are linked with these on the machine that builds the program.
set(CPACK_DEBIAN_DEV_PACKAGE_DEPENDS "libsqlite3-dev, libpq-dev, libncurses-dev, pkg-config")

include(CPack)
