# Configuration documents: the KyXml parser and loader on the KyXml tests'
# small schema, and a hostile host.xml through load, upgrade, the tunnel
# reader and the accessors.
zelvo_fuzz_target(kyxml_load ${CMAKE_CURRENT_SOURCE_DIR}/kyxml_load.cpp
                  DEPS zelvo_config_kyxml zelvo_base_qlog)
target_compile_definitions(fuzz_kyxml_load PRIVATE
                           ZELVO_TEST_DATA_DIR="${CMAKE_SOURCE_DIR}/src/config/kyxml/tests/data")
zelvo_fuzz_target(host_config ${CMAKE_CURRENT_SOURCE_DIR}/host_config.cpp
                  DEPS zelvo_config_host)
