# Helpers shared by every folder: warnings for our own code and test registration.

function(orb_warnings target)
  target_compile_options(${target} PRIVATE -Wall -Wextra -Wpedantic -Wshadow -Wno-missing-field-initializers)
  if(ORB_WERROR)
    target_compile_options(${target} PRIVATE -Werror)
  endif()
endfunction()

# orb_library(name folder): a static library from every .cpp/.c file of the folder
# (not recursing into sub-folders that are libraries of their own).
function(orb_library name)
  file(GLOB _src CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp ${CMAKE_CURRENT_SOURCE_DIR}/*.c)
  if(_src)
    add_library(${name} STATIC ${_src})
    orb_warnings(${name})
  else()
    # A folder whose code has not been written yet still takes part in the link graph.
    file(WRITE ${CMAKE_CURRENT_BINARY_DIR}/${name}_empty.cpp "")
    add_library(${name} STATIC ${CMAKE_CURRENT_BINARY_DIR}/${name}_empty.cpp)
  endif()
endfunction()

# orb_tests(folder-prefix libs...): one test executable per *_test.cpp file of the current
# folder, named <prefix>_<file>, linked with GoogleTest and the given libraries.
function(orb_tests prefix)
  file(GLOB _tests CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*_test.cpp)
  foreach(_t ${_tests})
    get_filename_component(_n ${_t} NAME_WE)
    set(_target ${prefix}_${_n})
    add_executable(${_target} ${_t})
    orb_warnings(${_target})
    target_link_libraries(${_target} PRIVATE ${ARGN} orb_test_support GTest::gtest GTest::gmock GTest::gtest_main)
    gtest_discover_tests(${_target} DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 120)
  endforeach()
endfunction()
