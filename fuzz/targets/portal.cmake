# Portal messages: a frame's bytes through the type probe and every message
# type of the core and guest-connection packages, with a write-read round trip.
zelvo_fuzz_target(portal_core ${CMAKE_CURRENT_SOURCE_DIR}/portal_core.cpp DEPS zelvo_portal)
# The device-management package: a frame's bytes through each of its message
# types, with the same write-read round trip.
zelvo_fuzz_target(portal_device ${CMAKE_CURRENT_SOURCE_DIR}/portal_device.cpp DEPS zelvo_portal)
# The portal REST client: a failed reply's error document; response header
# lines through the engine's capture with the cookie and Date parsers; JSON
# reply bodies read and written back.
zelvo_fuzz_target(rest_error_document ${CMAKE_CURRENT_SOURCE_DIR}/rest_error_document.cpp DEPS zelvo_portal)
zelvo_fuzz_target(rest_header_lines ${CMAKE_CURRENT_SOURCE_DIR}/rest_header_lines.cpp DEPS zelvo_portal)
zelvo_fuzz_target(rest_json ${CMAKE_CURRENT_SOURCE_DIR}/rest_json.cpp DEPS zelvo_portal)
# The portal channel: incoming frames through its dispatcher (transport
# frames, envelopes, error answers, offers, device lists, confirm-access
# answers, AMT orders) with a recording observer, and the retry-meta rewrite.
zelvo_fuzz_target(channel_frame ${CMAKE_CURRENT_SOURCE_DIR}/channel_frame.cpp DEPS zelvo_portal)
# Reply bodies through every reply reader of the portal's requests; key texts
# into the request signer with small output buffers.
zelvo_fuzz_target(rest_replies ${CMAKE_CURRENT_SOURCE_DIR}/rest_replies.cpp DEPS zelvo_portal)
zelvo_fuzz_target(rest_signature ${CMAKE_CURRENT_SOURCE_DIR}/rest_signature.cpp DEPS zelvo_portal)
