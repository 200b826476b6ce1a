# The second library, orvanel_ext: many sequences of one model per call, the vector lanes
# carrying different sequences, on a pool of threads. It links the first library's CPU
# dispatch from its internal objects and exports only its own functions. Included from
# the top-level list, so that the instruction-set flags of its kernel files apply.
set(ORVANEL_EXT_SOURCES
  src/ext/api.cpp
  src/ext/alone.cpp
  src/ext/check.cpp
  src/ext/cores.cpp
  src/ext/em_maximise.cpp
  src/ext/em_statistics.cpp
  src/ext/exact.cpp
  src/ext/kernels.cpp
  src/ext/pool.cpp
  src/ext/smooth.cpp)
orvanel_kernel_files(src/ext/lanes ORVANEL_EXT_SOURCES)
add_library(orvanel_ext_objects OBJECT ${ORVANEL_EXT_SOURCES})
# Most likely paths, expected counts and posterior samples.
set(ORVANEL_EXT_PATH_SOURCES src/ext/most_likely.cpp src/ext/counts.cpp src/ext/samples.cpp)
orvanel_kernel_files(src/ext/viterbi ORVANEL_EXT_PATH_SOURCES)
orvanel_kernel_files(src/ext/counts_kernel ORVANEL_EXT_PATH_SOURCES)
target_sources(orvanel_ext_objects PRIVATE ${ORVANEL_EXT_PATH_SOURCES})
# The emission families: their densities, statistics and M-steps, and their per-step loops.
set(ORVANEL_EXT_FAMILY_SOURCES
  src/ext/families/family.cpp
  src/ext/families/log_densities.cpp
  src/ext/families/categorical.cpp
  src/ext/families/poisson.cpp
  src/ext/families/gaussian_diagonal.cpp
  src/ext/families/gaussian_full.cpp
  src/ext/families/bernoulli.cpp)
orvanel_kernel_files(src/ext/families/state_lanes ORVANEL_EXT_FAMILY_SOURCES)
target_sources(orvanel_ext_objects PRIVATE ${ORVANEL_EXT_FAMILY_SOURCES})
target_include_directories(orvanel_ext_objects
  PUBLIC $<BUILD_INTERFACE:${CMAKE_CURRENT_SOURCE_DIR}/include>
  PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/src)
target_compile_definitions(orvanel_ext_objects PUBLIC ORVANEL_EXT_BUILDING)
set_target_properties(orvanel_ext_objects PROPERTIES
  POSITION_INDEPENDENT_CODE ON
  CXX_VISIBILITY_PRESET hidden
  VISIBILITY_INLINES_HIDDEN ON)

find_package(Threads REQUIRED)
add_library(orvanel_ext SHARED $<TARGET_OBJECTS:orvanel_ext_objects>)
target_link_libraries(orvanel_ext PRIVATE orvanel_internal Threads::Threads)
target_include_directories(orvanel_ext
  PUBLIC $<BUILD_INTERFACE:${CMAKE_CURRENT_SOURCE_DIR}/include> $<INSTALL_INTERFACE:${CMAKE_INSTALL_INCLUDEDIR}>)
set_target_properties(orvanel_ext PROPERTIES
  VERSION ${PROJECT_VERSION}
  SOVERSION ${PROJECT_VERSION_MAJOR}
  PUBLIC_HEADER include/orvanel_ext.h)
if(WIN32)
  set_target_properties(orvanel_ext PROPERTIES PREFIX "")  # orvanel_ext.dll
else()
  # The standard library's inline templates (the threads' state) stay out of the table.
  target_link_options(orvanel_ext PRIVATE -Wl,--version-script=${CMAKE_CURRENT_SOURCE_DIR}/src/ext/exports.map)
  set_target_properties(orvanel_ext PROPERTIES LINK_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/src/ext/exports.map)
endif()
add_library(orvanel::orvanel_ext ALIAS orvanel_ext)

# The same objects as a static library, with the internal headers, for the tests and the
# benchmark that choose the kernel table (never installed).
add_library(orvanel_ext_internal STATIC $<TARGET_OBJECTS:orvanel_ext_objects>)
target_include_directories(orvanel_ext_internal PUBLIC ${CMAKE_CURRENT_SOURCE_DIR}/include ${CMAKE_CURRENT_SOURCE_DIR}/src)
target_compile_definitions(orvanel_ext_internal PUBLIC ORVANEL_EXT_BUILDING)
target_link_libraries(orvanel_ext_internal PUBLIC orvanel_internal Threads::Threads)

install(TARGETS orvanel_ext EXPORT orvanelTargets
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
  ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR}
  RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR}
  PUBLIC_HEADER DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
configure_file(cmake/orvanel_ext.pc.in ${CMAKE_CURRENT_BINARY_DIR}/orvanel_ext.pc @ONLY)
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/orvanel_ext.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
