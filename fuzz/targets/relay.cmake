# The relay service client: web-service replies, HTTP header lines, redirect
# paths and URLs, and the proxy lookup's file scans.
foreach(name relay_reply relay_http proxy_prefs)
  zelvo_fuzz_target(${name} ${CMAKE_CURRENT_SOURCE_DIR}/${name}.cpp DEPS zelvo_relay)
endforeach()
