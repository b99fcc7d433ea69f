# cmake -DLOG=<file> -P check_empty_log.cmake: fails, showing the file, when it holds anything.
if(EXISTS "${LOG}")
  file(READ "${LOG}" text)
  if(NOT text STREQUAL "")
    message(FATAL_ERROR "${LOG} is not empty:\n${text}")
  endif()
endif()
