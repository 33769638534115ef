# Writes build_info.h (run with cmake -P at every build); the file is only
# replaced when its text changes, so an unchanged tree rebuilds nothing.
set(commit "")
find_package(Git QUIET)
if(GIT_FOUND AND EXISTS ${SOURCE_DIR}/.git)
  execute_process(
    COMMAND ${GIT_EXECUTABLE} -C ${SOURCE_DIR} describe --always --dirty --abbrev=12 --exclude=*
    OUTPUT_VARIABLE commit RESULT_VARIABLE rc OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
  if(NOT rc EQUAL 0)
    set(commit "")
  endif()
endif()
set(text "#pragma once\n#define FERROWAIN_VERSION \"${VERSION}\"\n#define FERROWAIN_COMMIT \"${commit}\"\n")
set(current "")
if(EXISTS ${OUT})
  file(READ ${OUT} current)
endif()
if(NOT current STREQUAL text)
  file(WRITE ${OUT} "${text}")
endif()
