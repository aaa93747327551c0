# The daemon's side of the host-monitor link: frames through the server into
# the host-monitor engine.
zelvo_fuzz_target(hostmonitor_daemon ${CMAKE_CURRENT_SOURCE_DIR}/hostmonitor_daemon.cpp
                  DEPS zelvo_daemon)
