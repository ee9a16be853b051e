# kiv_sign_after_build(<target>): signs the program or DLL right after it is linked, when the
# build's environment gives a code-signing certificate (scripts/sign-file; nothing otherwise).
# Signing changes the bytes, so it must come before anything hashes the file.
include_guard(GLOBAL)
set(_kiv_sign_script ${CMAKE_CURRENT_LIST_DIR}/../scripts/sign-file)

function(kiv_sign_after_build target)
  if(CMAKE_HOST_UNIX)
    add_custom_command(TARGET ${target} POST_BUILD
      COMMAND bash ${_kiv_sign_script} $<TARGET_FILE:${target}>
      VERBATIM)
  endif()
endfunction()
