# The screen codec: the receiver of the screen command stream, with the JPEG
# decoder of the tile payloads.
zelvo_fuzz_target(screen_stream ${CMAKE_CURRENT_SOURCE_DIR}/screen_stream.cpp
                  DEPS zelvo_screen)
