# The host application: host-name templates through the expansion.
zelvo_fuzz_target(host_name_template ${CMAKE_CURRENT_SOURCE_DIR}/host_name_template.cpp
                  DEPS zelvo_host)
