# Checks the build-time settings before anything is compiled.
function(lumaret_check_public_key key)
  string(LENGTH "${key}" len)
  if(NOT len EQUAL 44 OR NOT key MATCHES "^[A-Za-z0-9+/]+=$")
    message(FATAL_ERROR
      "LUMARET_FEED_PUBLIC_KEY must be 44 characters of standard base64 decoding to 32 bytes")
  endif()
endfunction()
