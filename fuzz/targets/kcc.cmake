# Control-centre client: the server's byte stream into a connection's chunk
# parser and message dispatch, and each message type's body reader.
zelvo_fuzz_target(kcc_stream ${CMAKE_CURRENT_SOURCE_DIR}/kcc_stream.cpp DEPS zelvo_kcc)
zelvo_fuzz_target(kcc_message ${CMAKE_CURRENT_SOURCE_DIR}/kcc_message.cpp DEPS zelvo_kcc)
# Relay tunnels: the relay's handshake lines and a proxy's CONNECT answer
# into a relay client tunnel over loopback.
zelvo_fuzz_target(relay_lines ${CMAKE_CURRENT_SOURCE_DIR}/relay_lines.cpp DEPS zelvo_communication)
