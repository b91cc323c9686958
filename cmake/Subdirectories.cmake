# add_subdirectories(DIR...)
#
# Adds each listed folder; a missing one is a configure error, as with
# add_subdirectory. Then fails when a folder beside them holds a
# CMakeLists.txt but is not listed: a new or renamed folder must be named
# here, never built (or skipped) without a word.
function(add_subdirectories)
  foreach(dir ${ARGN})
    add_subdirectory(${dir})
  endforeach()
  file(GLOB lists RELATIVE ${CMAKE_CURRENT_SOURCE_DIR}
       ${CMAKE_CURRENT_SOURCE_DIR}/*/CMakeLists.txt)
  foreach(list ${lists})
    get_filename_component(dir ${list} DIRECTORY)
    if(NOT dir IN_LIST ARGN)
      message(FATAL_ERROR "${CMAKE_CURRENT_SOURCE_DIR}/${dir} has a "
                          "CMakeLists.txt but is not listed in "
                          "${CMAKE_CURRENT_LIST_FILE}")
    endif()
  endforeach()
endfunction()
