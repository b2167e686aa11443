# Checks the build-time settings before anything is compiled.
function(lumaret_check_public_key key)
  string(LENGTH "${key}" len)
  if(NOT len EQUAL 44 OR NOT key MATCHES "^[A-Za-z0-9+/]+=$")
    message(FATAL_ERROR
      "LUMARET_FEED_PUBLIC_KEY must be 44 characters of standard base64 decoding to 32 bytes")
  endif()
endfunction()

# lumaret_rc_string(<variable> <text>)
# <text> as the inside of a string literal of a resource script: '"' doubled, '\' doubled.
# Line breaks and tabs are refused: a version string shows on one line.
function(lumaret_rc_string variable text)
  if(text MATCHES "[\t\r\n]")
    message(FATAL_ERROR "${variable}: line breaks and tabs are not allowed in \"${text}\"")
  endif()
  string(REPLACE "\\" "\\\\" text "${text}")
  string(REPLACE "\"" "\"\"" text "${text}")
  set(${variable} "${text}" PARENT_SCOPE)
endfunction()
