# Guest session server: the guest's dispatch record and runs of commands
# through the session handler, per access mode and session status.
zelvo_fuzz_target(guest_records ${CMAKE_CURRENT_SOURCE_DIR}/guest_records.cpp
                  DEPS zelvo_sessionserver)
