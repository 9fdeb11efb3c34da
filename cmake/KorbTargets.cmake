# korb_folder_library(NAME DEPENDS ...): the library target of one src/ folder, made of the .cc
# files in it. A folder without sources yet gives an interface target, so the tree always builds.
function(korb_folder_library name)
  cmake_parse_arguments(ARG "" "" "DEPENDS" ${ARGN})
  file(GLOB sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cc)
  if(sources)
    add_library(${name} STATIC ${sources})
    target_link_libraries(${name} PUBLIC ${ARG_DEPENDS})
  else()
    add_library(${name} INTERFACE)
    target_link_libraries(${name} INTERFACE ${ARG_DEPENDS})
  endif()
endfunction()

# korb_folder_tests(NAME DEPENDS ...): one GoogleTest program of the *_test.cc files of a tests/
# folder, linked with the src/ libraries it tests and with tests/support, its cases registered
# with CTest. It runs the same by hand as under ctest: what it needs to find is compiled in.
function(korb_folder_tests name)
  cmake_parse_arguments(ARG "" "" "DEPENDS" ${ARGN})
  file(GLOB sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*_test.cc)
  if(NOT sources)
    return()
  endif()
  add_executable(${name} ${sources})
  target_link_libraries(${name} PRIVATE ${ARG_DEPENDS} korb_test_support
                        GTest::gtest GTest::gtest_main GTest::gmock)
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60)
endfunction()
