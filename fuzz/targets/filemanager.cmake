# Remote file manager: received messages record by record through every
# converter, and the service's remote procedure with the reader of its
# answer.
zelvo_fuzz_target(qfm_records ${CMAKE_CURRENT_SOURCE_DIR}/qfm_records.cpp
                  DEPS zelvo_filemanager)
zelvo_fuzz_target(qfm_rpc ${CMAKE_CURRENT_SOURCE_DIR}/qfm_rpc.cpp DEPS zelvo_filemanager)
# Delta transfer: a receiving copy session fed delta and plain records
# against an old file, and the sender's table and matcher fed checksum
# lists.
zelvo_fuzz_target(qfm_delta ${CMAKE_CURRENT_SOURCE_DIR}/qfm_delta.cpp DEPS zelvo_filemanager)
# Guest paths: both conversion passes, short names, folder substitution and
# the canonical inventory and message checks; the program command-line
# splitter.
zelvo_fuzz_target(qfm_paths ${CMAKE_CURRENT_SOURCE_DIR}/qfm_paths.cpp DEPS zelvo_filemanager)
zelvo_fuzz_target(qfm_cmdline ${CMAKE_CURRENT_SOURCE_DIR}/qfm_cmdline.cpp DEPS zelvo_filemanager)
# A guest's browse session: received records unpacked and run pass by pass
# (listings, properties, make directory, rename, size queries, deletes) in a
# sandbox of its own mount namespace.
zelvo_fuzz_target(qfm_browse_session ${CMAKE_CURRENT_SOURCE_DIR}/qfm_browse_session.cpp
                  DEPS zelvo_filemanager)
