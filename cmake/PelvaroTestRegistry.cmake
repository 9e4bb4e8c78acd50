# Every GoogleTest executable is known to CTest, and a run fails when one of them is lost.
#
# pelvaro_add_tests notes each executable it makes. pelvaro_check_test_registry(), called once every folder is
# added, then stops the configuration when a *_test.cpp of the service's folders is built into no noted
# executable, or when an executable links GoogleTest without being noted (made by hand, so never registered),
# and adds one CTest test per selection CI runs (-LE tsan, and -L tsan in the tsan build) that fails when a
# noted executable built for that selection has no test in it: its tests all vanished, or it was dropped
# from CTest. Each registered test also fails when GoogleTest ran no test for it (a filter that matches
# nothing exits 0).

set(PELVARO_NO_TEST_RAN "Running 0 tests from 0 test suites")

function(pelvaro_note_test_executable name)
  cmake_parse_arguments(ARG "TSAN" "" "" ${ARGN})
  if(ARG_TSAN)
    set_property(GLOBAL APPEND PROPERTY PELVARO_TSAN_TEST_EXECUTABLES ${name})
  else()
    set_property(GLOBAL APPEND PROPERTY PELVARO_TEST_EXECUTABLES ${name})
  endif()
endfunction()

function(_pelvaro_targets_under dir out)
  get_property(targets DIRECTORY ${dir} PROPERTY BUILDSYSTEM_TARGETS)
  get_property(subdirs DIRECTORY ${dir} PROPERTY SUBDIRECTORIES)
  foreach(sub IN LISTS subdirs)
    _pelvaro_targets_under(${sub} more)
    list(APPEND targets ${more})
  endforeach()
  set(${out} ${targets} PARENT_SCOPE)
endfunction()

function(pelvaro_check_test_registry)
  if(NOT PELVARO_BUILD_TESTS)
    return()
  endif()
  cmake_parse_arguments(ARG "" "" "DIRS" ${ARGN})
  get_property(noted GLOBAL PROPERTY PELVARO_TEST_EXECUTABLES)
  get_property(noted_tsan GLOBAL PROPERTY PELVARO_TSAN_TEST_EXECUTABLES)

  # Every test source is built into a noted executable.
  set(built_sources)
  foreach(t IN LISTS noted)
    get_target_property(dir ${t} SOURCE_DIR)
    get_target_property(srcs ${t} SOURCES)
    foreach(s IN LISTS srcs)
      get_filename_component(s ${s} ABSOLUTE BASE_DIR ${dir})
      list(APPEND built_sources ${s})
    endforeach()
  endforeach()
  foreach(d IN LISTS ARG_DIRS)
    file(GLOB_RECURSE test_sources CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/${d}/*_test.cpp)
    foreach(s IN LISTS test_sources)
      if(NOT s IN_LIST built_sources)
        message(FATAL_ERROR "${s} is built into no test executable: pelvaro_library builds tests/*.cpp, "
                            "pelvaro_add_tests and pelvaro_add_tsan_tests the sources they are given")
      endif()
    endforeach()
  endforeach()

  # Every executable that links GoogleTest was made by pelvaro_add_tests, which registers its tests.
  _pelvaro_targets_under(${PROJECT_SOURCE_DIR} targets)
  foreach(t IN LISTS targets)
    get_target_property(type ${t} TYPE)
    if(NOT type STREQUAL "EXECUTABLE" OR t IN_LIST noted)
      continue()
    endif()
    get_target_property(libs ${t} LINK_LIBRARIES)
    if(libs MATCHES "GTest::|gtest|gmock")
      message(FATAL_ERROR "${t} links GoogleTest but was not made by pelvaro_add_tests: CTest would not know it")
    endif()
  endforeach()

  # What CTest must list at run time, by selection: "all" for -LE tsan, "tsan" for -L tsan.
  set(lines)
  foreach(t IN LISTS noted)
    list(APPEND lines "all $<TARGET_FILE:${t}>")
  endforeach()
  foreach(t IN LISTS noted_tsan)
    list(APPEND lines "tsan $<TARGET_FILE:${t}>")
  endforeach()
  list(JOIN lines "\n" content)
  set(list_file ${PROJECT_BINARY_DIR}/pelvaro_test_executables.txt)
  file(GENERATE OUTPUT ${list_file} CONTENT "${content}\n")
  set(script ${PROJECT_SOURCE_DIR}/cmake/check_test_registry.cmake)
  add_test(NAME test_executables_registered
           COMMAND ${CMAKE_COMMAND} -DCTEST=${CMAKE_CTEST_COMMAND} -DLIST=${list_file} -DSELECTION=all -P ${script}
           WORKING_DIRECTORY ${PROJECT_BINARY_DIR})
  add_test(NAME tsan.test_executables_registered
           COMMAND ${CMAKE_COMMAND} -DCTEST=${CMAKE_CTEST_COMMAND} -DLIST=${list_file} -DSELECTION=tsan -P ${script}
           WORKING_DIRECTORY ${PROJECT_BINARY_DIR})
  set_tests_properties(tsan.test_executables_registered PROPERTIES LABELS tsan)
endfunction()
