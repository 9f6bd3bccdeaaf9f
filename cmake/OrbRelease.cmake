# How an optimised build (release preset: RelWithDebInfo; also Release and MinSizeRel) is made
# small without becoming slower:
# - every function and datum in a section of its own, and the linker drops the sections nothing
#   reaches (--gc-sections); shared libraries nothing calls are not recorded (--as-needed);
# - link-time optimisation of the programs we ship (kvorb and the tools), so that code is inlined
#   and dropped across the static libraries; the libraries carry machine code as well
#   (-ffat-lto-objects), so tests and benchmarks link them without the link-time pass;
# - code optimised for size (-Os) everywhere but the download engine (download/), whose loops
#   move every byte of the package and keep -O2 (bench/compare.sh and orb-bench measure it).
# kvorb is installed stripped (cmake/OrbInstall.cmake).
option(ORB_SIZE_OPTIMIZED "Optimised builds: size-optimised code outside the download engine" ON)
option(ORB_LINK_SMALL "Optimised builds: section garbage collection and link-time optimisation" ON)
set(ORB_SPEED_LIBRARIES orb_download)

if(CMAKE_BUILD_TYPE MATCHES "^(Release|RelWithDebInfo|MinSizeRel)$" AND NOT ORB_FUZZ AND ORB_LINK_SMALL)
  set(ORB_OPTIMIZED_BUILD ON)
  add_compile_options(-ffunction-sections -fdata-sections)
  add_link_options(LINKER:--gc-sections LINKER:--as-needed LINKER:-O1)
  include(CheckIPOSupported)
  check_ipo_supported(RESULT ORB_LTO OUTPUT _orb_lto_why LANGUAGES C CXX)
  if(NOT ORB_LTO)
    message(STATUS "link-time optimisation not available: ${_orb_lto_why}")
  endif()
else()
  set(ORB_OPTIMIZED_BUILD OFF)
  set(ORB_LTO OFF)
endif()

# Called by orb_library() and for each shipped program.
function(orb_release_flags target)
  if(NOT CMAKE_BUILD_TYPE MATCHES "^(Release|RelWithDebInfo|MinSizeRel)$" OR ORB_FUZZ)
    return()
  endif()
  get_target_property(_type ${target} TYPE)
  if(ORB_LTO AND _type MATCHES "^(STATIC|OBJECT)_LIBRARY$")
    target_compile_options(${target} PRIVATE -flto=auto -ffat-lto-objects)
  elseif(ORB_LTO)
    set_property(TARGET ${target} PROPERTY INTERPROCEDURAL_OPTIMIZATION ON)
  endif()
  if(ORB_SIZE_OPTIMIZED AND NOT target IN_LIST ORB_SPEED_LIBRARIES)
    target_compile_options(${target} PRIVATE -Os)
  endif()
endfunction()
