# The host-monitor link: frames read from the socket and decoded.
zelvo_fuzz_target(hostmonitor_frame ${CMAKE_CURRENT_SOURCE_DIR}/hostmonitor_frame.cpp
                  DEPS zelvo_hostmonitor)
