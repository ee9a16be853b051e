# kiv_wide_entry(<targets...>): the programs start at wmain / wWinMain. MSVC picks the
# entry from what the source defines; mingw-w64 has to be told.
function(kiv_wide_entry)
  if(NOT MSVC)
    foreach(_target ${ARGN})
      target_link_options(${_target} PRIVATE -municode)
    endforeach()
  endif()
endfunction()
