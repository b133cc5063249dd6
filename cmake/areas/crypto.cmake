# The SHA-256 that checks downloaded archives is OpenSSL's EVP digest (libcrypto only). Only
# its headers are used here: the library is opened on the first digest (src/core/sha256.cpp).
find_package(OpenSSL REQUIRED COMPONENTS Crypto)
target_include_directories(ondrel_core PRIVATE ${OPENSSL_INCLUDE_DIR})
