# cmake -DSOURCE=<file or empty> -DDEST=<folder> -P CopyIfPresent.cmake
if(SOURCE)
  file(MAKE_DIRECTORY "${DEST}")
  execute_process(COMMAND ${CMAKE_COMMAND} -E copy_if_different "${SOURCE}" "${DEST}/" RESULT_VARIABLE status)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "cannot copy ${SOURCE} into ${DEST}")
  endif()
endif()
