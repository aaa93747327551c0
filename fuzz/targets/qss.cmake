# Security-server client: answers of every command through the client, ports
# and whitelist blobs, guest payloads through the descrambler, login and NT
# frames, and incoming RPCs.
foreach(name qss_answers qss_ports_whitelist qss_descramble qss_frame_unpack qss_incoming_rpc)
  zelvo_fuzz_target(${name} ${CMAKE_CURRENT_SOURCE_DIR}/${name}.cpp DEPS zelvo_auth)
endforeach()
