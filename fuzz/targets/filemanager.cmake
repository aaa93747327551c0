# Remote file manager: received messages record by record through every
# converter, and the service's remote procedure with the reader of its
# answer.
zelvo_fuzz_target(qfm_records ${CMAKE_CURRENT_SOURCE_DIR}/qfm_records.cpp
                  DEPS zelvo_filemanager)
zelvo_fuzz_target(qfm_rpc ${CMAKE_CURRENT_SOURCE_DIR}/qfm_rpc.cpp DEPS zelvo_filemanager)
