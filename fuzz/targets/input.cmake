# The input player: guest keyboard and mouse records into the in-memory input
# backend.
zelvo_fuzz_target(input_records ${CMAKE_CURRENT_SOURCE_DIR}/input_records.cpp
                  DEPS zelvo_screen)
