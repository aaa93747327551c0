# Port forwarding: the guest's tunnel frame stream into a running tunnel
# manager (connections refused before any connect), and the V1 and V2
# endpoint-set texts of the tunnel configuration.
zelvo_fuzz_target(tunnel_stream ${CMAKE_CURRENT_SOURCE_DIR}/tunnel_stream.cpp
                  DEPS zelvo_tunnel)
zelvo_fuzz_target(endpoint_text ${CMAKE_CURRENT_SOURCE_DIR}/endpoint_text.cpp
                  DEPS zelvo_tunnel)
# Port forwarding with live connections: the guest's frame stream into a
# tunnel manager whose connections reach an echo server on loopback.
zelvo_fuzz_target(tunnel_echo ${CMAKE_CURRENT_SOURCE_DIR}/tunnel_echo.cpp DEPS zelvo_tunnel)
