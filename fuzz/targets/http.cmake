# The HTTP tunnel: response and request streams through the receive scans,
# the first bytes of a connection through the classification, and proxy
# challenges through the authentication choice.
foreach(name http_tunnel_client_stream http_tunnel_server_stream http_analyze
             http_proxy_challenge)
  zelvo_fuzz_target(${name} ${CMAKE_CURRENT_SOURCE_DIR}/${name}.cpp DEPS zelvo_ktl_drivers)
endforeach()
