# The GUI link: values received from the other program walked with every
# class loaded, and the frame stream cut by the transport against a maximum.
zelvo_fuzz_target(kycomm_values ${CMAKE_CURRENT_SOURCE_DIR}/kycomm_values.cpp
                  DEPS zelvo_guilink_values)
zelvo_fuzz_target(kycomm_frames ${CMAKE_CURRENT_SOURCE_DIR}/kycomm_frames.cpp
                  DEPS zelvo_guilink_io)
# The engine's dispatcher of agent messages, its host actions faked.
zelvo_fuzz_target(gui_dispatch ${CMAKE_CURRENT_SOURCE_DIR}/gui_dispatch.cpp
                  DEPS zelvo_guilink_bridge)
