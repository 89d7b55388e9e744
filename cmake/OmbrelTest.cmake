# ombrel_add_tests(<folder> LIBS <targets...>)
# Every <name>_test.cpp in <folder> becomes its own test executable (one per behaviour group), so a
# half-built neighbour never blocks a test from building. Tests run inside a QCoreApplication
# (test_main.cpp), so coroutines and Qt networking work; test data paths are passed as
# OMBREL_TEST_DATA.
function(ombrel_add_tests folder)
  if(NOT OMBREL_BUILD_TESTS)
    return()
  endif()
  cmake_parse_arguments(ARG "" "" "LIBS" ${ARGN})
  file(GLOB test_sources CONFIGURE_DEPENDS ${folder}/*_test.cpp)
  foreach(src ${test_sources})
    get_filename_component(name ${src} NAME_WE)
    add_executable(${name} ${src})
    target_link_libraries(${name} PRIVATE ombrel_test_main ${ARG_LIBS})
    target_compile_definitions(${name} PRIVATE OMBREL_TEST_DATA="${folder}/data")
    gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60
                         PROPERTIES TIMEOUT 600)
  endforeach()
endfunction()
