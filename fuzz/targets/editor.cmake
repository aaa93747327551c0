# The configuration editor: importing instances from a hostile host.xml into
# an open document, without widgets.
zelvo_fuzz_target(editor_import ${CMAKE_CURRENT_SOURCE_DIR}/editor_import.cpp
                  DEPS zelvo_editor_core zelvo_config_host)
