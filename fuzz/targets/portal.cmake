# Portal messages: a frame's bytes through the type probe and every message
# type of the core and guest-connection packages, with a write-read round trip.
zelvo_fuzz_target(portal_core ${CMAKE_CURRENT_SOURCE_DIR}/portal_core.cpp DEPS zelvo_portal)
# The device-management package: a frame's bytes through each of its message
# types, with the same write-read round trip.
zelvo_fuzz_target(portal_device ${CMAKE_CURRENT_SOURCE_DIR}/portal_device.cpp DEPS zelvo_portal)
