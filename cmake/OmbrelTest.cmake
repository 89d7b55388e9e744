# ombrel_add_tests(<folder> TESTS <name...> LIBS <targets...>)
# Each listed <name> is <folder>/<name>.cpp and becomes its own test executable (one per behaviour
# group), so a half-built neighbour never blocks a test from building. A *_test.cpp in the folder
# that is not listed stops the configuration, so that no test is left out of the build unnoticed.
# Tests run inside a QCoreApplication (test_main.cpp), so coroutines and Qt networking work; test
# data paths are passed as OMBREL_TEST_DATA.
function(ombrel_add_tests folder)
  if(NOT OMBREL_BUILD_TESTS)
    return()
  endif()
  cmake_parse_arguments(ARG "" "" "TESTS;LIBS" ${ARGN})
  file(GLOB present RELATIVE ${folder} CONFIGURE_DEPENDS ${folder}/*_test.cpp)
  foreach(file ${present})
    get_filename_component(name ${file} NAME_WE)
    if(NOT name IN_LIST ARG_TESTS)
      message(FATAL_ERROR "${folder}/${file} is not listed in ombrel_add_tests")
    endif()
  endforeach()
  foreach(name ${ARG_TESTS})
    add_executable(${name} ${folder}/${name}.cpp)
    target_link_libraries(${name} PRIVATE ombrel_test_main ${ARG_LIBS})
    target_compile_definitions(${name} PRIVATE OMBREL_TEST_DATA="${folder}/data")
    gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60
                         PROPERTIES TIMEOUT 600)
  endforeach()
endfunction()
