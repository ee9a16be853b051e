# kiv_sign_after_build(<target>): right after the program or DLL is linked, its debug
# information moves to <file>.debug beside it (the program keeps a link to it, for a
# debugger given the symbols/ folder of a release), and then, when the build's environment
# gives a code-signing certificate, it is signed (scripts/sign-file; nothing otherwise).
# Both change the bytes, so they come before anything hashes the file: the installer's
# payload hashes and the package's SHA256SUMS are those of the stripped, signed files.
include_guard(GLOBAL)
set(_kiv_sign_script ${CMAKE_CURRENT_LIST_DIR}/../scripts/sign-file)

function(kiv_sign_after_build target)
  if(CMAKE_HOST_UNIX)
    add_custom_command(TARGET ${target} POST_BUILD
      COMMAND ${CMAKE_OBJCOPY} --only-keep-debug $<TARGET_FILE:${target}> $<TARGET_FILE:${target}>.debug
      COMMAND ${CMAKE_OBJCOPY} --strip-all --add-gnu-debuglink=$<TARGET_FILE:${target}>.debug
              $<TARGET_FILE:${target}>
      COMMAND bash ${_kiv_sign_script} $<TARGET_FILE:${target}>
      VERBATIM)
  endif()
endfunction()
