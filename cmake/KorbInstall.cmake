# What `cmake --install` puts where, in two components that scripts/package.sh turns into two
# Debian packages:
#   programs  korb, nxsh and nxutil, their manual pages and the message file QELVA.ERR
#   dev       the static libraries, the public headers, the CMake package Korb and korb.pc
# Included by the top CMakeLists.txt once every target of src/ exists.
include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

# Headers go to include/korb/FOLDER/NAME.h and include/korb is the include directory, so a program
# includes them as the tree does: "runtime/runtime.h".
set(KORB_INSTALL_INCLUDEDIR ${CMAKE_INSTALL_INCLUDEDIR}/korb)
set(KORB_INSTALL_CMAKEDIR ${CMAKE_INSTALL_LIBDIR}/cmake/Korb)
set(KORB_INSTALL_DATADIR ${CMAKE_INSTALL_DATADIR}/korb)

# --- programs ------------------------------------------------------------------------------------
foreach(program korb nxsh nxutil)
  if(TARGET ${program})
    install(TARGETS ${program} RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT programs)
  endif()
endforeach()

# Every page of docs/man, each into the folder of its section (korb.1 into man1).
file(GLOB korb_manual_pages CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/docs/man/*.[1-9])
foreach(page ${korb_manual_pages})
  string(REGEX REPLACE "^.*\\.([1-9])$" "\\1" section ${page})
  install(FILES ${page} DESTINATION ${CMAKE_INSTALL_MANDIR}/man${section} COMPONENT programs)
endforeach()

# The library does not know where it is installed: a program finds the message file by giving
# this folder to N_XLOGIN as the message directory (docs/programming.md).
install(FILES ${PROJECT_SOURCE_DIR}/data/QELVA.ERR DESTINATION ${KORB_INSTALL_DATADIR} COMPONENT programs)

# --- the library ---------------------------------------------------------------------------------
# The public interface: what a C++ program needs to bind the host runtime, register the library's
# entries, load the record manager, call the entries by name and read their values and the host
# errors they raise (docs/programming.md). Each header here includes only headers of this list;
# the package test compiles every one of them alone against the installed tree.
set(KORB_PUBLIC_HEADERS
  platform/far_address.h      # FarAddress, used by the host contract
  platform/interrupts.h       # Registers, the interrupt vectors the record manager sits at
  platform/dos_services.h     # installDosServices, where the library's standard output goes
  host/host_contract.h        # HostRuntime, bindHost: the interface the runtime implements
  runtime/value.h             # Value: what calls take and give
  runtime/runtime.h           # Runtime, runtime(): calls by name, memory variables, host errors
  engine/loaded_record_manager.h  # loadRecordManager: local files at INT 7Bh, or the server at INT 2Fh
  engine/record_manager.h     # RecordManager: a station of the record manager
  library/library.h           # registerLibraryEntries
)
foreach(header ${KORB_PUBLIC_HEADERS})
  get_filename_component(folder ${header} DIRECTORY)
  install(FILES ${PROJECT_SOURCE_DIR}/src/${header} DESTINATION ${KORB_INSTALL_INCLUDEDIR}/${folder}
          COMPONENT dev)
endforeach()
install(FILES ${PROJECT_BINARY_DIR}/generated/korb_version.h DESTINATION ${KORB_INSTALL_INCLUDEDIR}
        COMPONENT dev)

# The libraries of the folders a program links, exported as Korb::platform, Korb::runtime, ...
# with their links between them and to SQLite and ncursesw; Korb::korb is all of them at once.
set(KORB_EXPORTED_LIBRARIES
  korb_platform korb_host korb_access korb_errors korb_tables korb_records korb_library
  korb_runtime korb_engine)
foreach(library ${KORB_EXPORTED_LIBRARIES})
  string(REGEX REPLACE "^korb_" "" exported ${library})
  set_target_properties(${library} PROPERTIES EXPORT_NAME ${exported})
endforeach()
add_library(korb_sdk INTERFACE)
set_target_properties(korb_sdk PROPERTIES EXPORT_NAME korb)
target_link_libraries(korb_sdk INTERFACE korb_library korb_runtime korb_engine Threads::Threads)

install(TARGETS ${KORB_EXPORTED_LIBRARIES} korb_sdk EXPORT KorbTargets
        ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT dev
        INCLUDES DESTINATION ${KORB_INSTALL_INCLUDEDIR})
install(EXPORT KorbTargets NAMESPACE Korb:: FILE KorbTargets.cmake DESTINATION ${KORB_INSTALL_CMAKEDIR}
        COMPONENT dev)
configure_package_config_file(${PROJECT_SOURCE_DIR}/cmake/KorbConfig.cmake.in
                              ${PROJECT_BINARY_DIR}/KorbConfig.cmake
                              INSTALL_DESTINATION ${KORB_INSTALL_CMAKEDIR})
write_basic_package_version_file(${PROJECT_BINARY_DIR}/KorbConfigVersion.cmake
                                 COMPATIBILITY SameMajorVersion)
install(FILES ${PROJECT_BINARY_DIR}/KorbConfig.cmake ${PROJECT_BINARY_DIR}/KorbConfigVersion.cmake
        DESTINATION ${KORB_INSTALL_CMAKEDIR} COMPONENT dev)

# korb.pc names its prefix relative to its own folder, so the installed tree may be moved (or
# unpacked anywhere with dpkg -x) and still be found through PKG_CONFIG_PATH. The libraries are
# listed users first, as a static link needs them.
file(RELATIVE_PATH KORB_PC_PREFIX_FROM_PCFILEDIR
     ${CMAKE_INSTALL_FULL_LIBDIR}/pkgconfig ${CMAKE_INSTALL_PREFIX})
string(REGEX REPLACE "/$" "" KORB_PC_PREFIX_FROM_PCFILEDIR "${KORB_PC_PREFIX_FROM_PCFILEDIR}")
set(KORB_PC_LIBS "")
foreach(library korb_library korb_records korb_tables korb_errors korb_access korb_runtime
                korb_engine korb_host korb_platform)
  string(APPEND KORB_PC_LIBS " -l${library}")
endforeach()
configure_file(${PROJECT_SOURCE_DIR}/cmake/korb.pc.in ${PROJECT_BINARY_DIR}/korb.pc @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/korb.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig COMPONENT dev)
