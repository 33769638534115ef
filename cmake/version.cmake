# The project's version, and a header with it and the commit the binary is
# built from. The commit is read at every build (not only at configure time),
# so a binary never names a tree it was not built from.
set(FERROWAIN_VERSION 0.1.0)

set(FERROWAIN_GENERATED_DIR ${CMAKE_BINARY_DIR}/generated)
add_custom_target(ferrowain_build_info
  COMMAND ${CMAKE_COMMAND} -DSOURCE_DIR=${CMAKE_SOURCE_DIR} -DVERSION=${FERROWAIN_VERSION}
          -DOUT=${FERROWAIN_GENERATED_DIR}/build_info.h -P ${CMAKE_SOURCE_DIR}/cmake/build_info.cmake
  BYPRODUCTS ${FERROWAIN_GENERATED_DIR}/build_info.h
  COMMENT "")

# A target whose sources include build_info.h.
function(ferrowain_use_build_info target)
  add_dependencies(${target} ferrowain_build_info)
  target_include_directories(${target} PUBLIC ${FERROWAIN_GENERATED_DIR})
endfunction()
