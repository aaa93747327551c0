# The host application: host-name templates through the expansion.
zelvo_fuzz_target(host_name_template ${CMAKE_CURRENT_SOURCE_DIR}/host_name_template.cpp
                  DEPS zelvo_host)
# File-manager posts of codes 6 and 15 to the host application.
zelvo_fuzz_target(host_qfm_post ${CMAKE_CURRENT_SOURCE_DIR}/host_qfm_post.cpp
                  DEPS zelvo_host)
