# The session framework: browse answer areas, texts converted to transport
# names, chat records through the application's chat handling, and the
# remote names of completed listens as call names.
zelvo_fuzz_target(ky_browse_answers ${CMAKE_CURRENT_SOURCE_DIR}/ky_browse_answers.cpp
                  DEPS zelvo_framework)
zelvo_fuzz_target(ky_ascii_to_ktlname ${CMAKE_CURRENT_SOURCE_DIR}/ky_ascii_to_ktlname.cpp
                  DEPS zelvo_framework)
zelvo_fuzz_target(ky_chat_record ${CMAKE_CURRENT_SOURCE_DIR}/ky_chat_record.cpp
                  DEPS zelvo_framework)
zelvo_fuzz_target(ky_call_name ${CMAKE_CURRENT_SOURCE_DIR}/ky_call_name.cpp
                  DEPS zelvo_framework)
# A called host's dispatch answer and records through a client session's
# handler, and the two-byte lengths of its stream records.
zelvo_fuzz_target(ky_client_host_records ${CMAKE_CURRENT_SOURCE_DIR}/ky_client_host_records.cpp
                  DEPS zelvo_framework)
zelvo_fuzz_target(ky_client_stream_length ${CMAKE_CURRENT_SOURCE_DIR}/ky_client_stream_length.cpp
                  DEPS zelvo_framework)
