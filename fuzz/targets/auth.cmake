# Authentication: stored password texts through every decoder and check, and
# RSA keys and ciphertexts.
zelvo_fuzz_target(password_decoders ${CMAKE_CURRENT_SOURCE_DIR}/password_decoders.cpp
                  DEPS zelvo_auth)
zelvo_fuzz_target(rsa_keys ${CMAKE_CURRENT_SOURCE_DIR}/rsa_keys.cpp DEPS zelvo_auth)
