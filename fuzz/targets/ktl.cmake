# The transport: packets from the line at every level, the TCP line framing,
# safe-session messages, level-3 stream records and the encryption layer's
# key exchange and encrypted remote procedure calls.
zelvo_fuzz_target(ktl_packet_convert ${CMAKE_CURRENT_SOURCE_DIR}/ktl_packet_convert.cpp
                  DEPS zelvo_ktl_core)
zelvo_fuzz_target(ktl_tcp_framing ${CMAKE_CURRENT_SOURCE_DIR}/ktl_tcp_framing.cpp
                  DEPS zelvo_ktl_drivers)
zelvo_fuzz_target(ktl_safesess_messages ${CMAKE_CURRENT_SOURCE_DIR}/ktl_safesess_messages.cpp
                  DEPS zelvo_ktl_drivers)
zelvo_fuzz_target(ktl_stack_packets ${CMAKE_CURRENT_SOURCE_DIR}/ktl_stack_packets.cpp
                  DEPS zelvo_ktl_core)
zelvo_fuzz_target(ktl3_stream_records ${CMAKE_CURRENT_SOURCE_DIR}/ktl3_stream_records.cpp
                  DEPS zelvo_ktl_core)
zelvo_fuzz_target(kel_kex_messages ${CMAKE_CURRENT_SOURCE_DIR}/kel_kex_messages.cpp
                  DEPS zelvo_ktl_kel)
zelvo_fuzz_target(kel1_rpc_replies ${CMAKE_CURRENT_SOURCE_DIR}/kel1_rpc_replies.cpp
                  DEPS zelvo_ktl_kel)
