# The runtime base: the block compressor and its compound types, the portable
# binary archive reader, and the text parsers (URI, Base64, V1 port lists,
# placeholder formats and helpers).
zelvo_fuzz_target(packer_unpack ${CMAKE_CURRENT_SOURCE_DIR}/packer_unpack.cpp
                  DEPS zelvo_base_packer)
zelvo_fuzz_target(packbuffer_unpack ${CMAKE_CURRENT_SOURCE_DIR}/packbuffer_unpack.cpp
                  DEPS zelvo_base_packer)
zelvo_fuzz_target(binary_archive ${CMAKE_CURRENT_SOURCE_DIR}/binary_archive.cpp
                  DEPS zelvo_base_util)
zelvo_fuzz_target(base_texts ${CMAKE_CURRENT_SOURCE_DIR}/base_texts.cpp
                  DEPS zelvo_base_util zelvo_base_endpoint)
