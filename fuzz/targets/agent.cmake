# The GUI agent: received frames cut into values and walked by the
# controller's receiver.
zelvo_fuzz_target(agent_stream ${CMAKE_CURRENT_SOURCE_DIR}/agent_stream.cpp
                  DEPS zelvo_agent_core)
