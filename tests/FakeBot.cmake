# Test programs that talk to the fake Bot API (tests/fake_bot_api.py) opt in with
#   include(${PROJECT_SOURCE_DIR}/tests/FakeBot.cmake)
#   kiv_use_fake_bot(<test program>...)
# in the folder that defines the tests. Each one then runs after the "fakebot" fixture has
# started the server, finds its state through the environment variable KIV_FAKEBOT_DIR
# (a Windows path) and can include "fake_bot.h".
include_guard(GLOBAL)

function(kiv_use_fake_bot)
  kiv_test_path(_state ${CMAKE_BINARY_DIR}/fakebot)
  string(REPLACE "/" "\\" _state "${_state}")
  foreach(_test ${ARGN})
    set_property(TEST ${_test} APPEND PROPERTY FIXTURES_REQUIRED fakebot)
    set_property(TEST ${_test} APPEND PROPERTY ENVIRONMENT "KIV_FAKEBOT_DIR=${_state}")
    if(TARGET ${_test})
      target_include_directories(${_test} PRIVATE ${CMAKE_CURRENT_FUNCTION_LIST_DIR}/support)
    endif()
  endforeach()
endfunction()
