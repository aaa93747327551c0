# Guest session server: the guest's dispatch record and runs of commands
# through the session handler, per access mode and session status.
zelvo_fuzz_target(guest_records ${CMAKE_CURRENT_SOURCE_DIR}/guest_records.cpp
                  DEPS zelvo_sessionserver)
# Security-server and portal logins with back-ends that answer at once.
zelvo_fuzz_target(login_records ${CMAKE_CURRENT_SOURCE_DIR}/login_records.cpp
                  DEPS zelvo_sessionserver)
# Remote-control commands in each session status; tunnel data into the
# session's tunnel manager.
zelvo_fuzz_target(rc_commands ${CMAKE_CURRENT_SOURCE_DIR}/rc_commands.cpp
                  DEPS zelvo_sessionserver)
# A guest's records through a session from its open on, the events it posts
# run between records, the receive buffer behind each record unreadable.
zelvo_fuzz_target(guest_session ${CMAKE_CURRENT_SOURCE_DIR}/guest_session.cpp
                  DEPS zelvo_sessionserver)
