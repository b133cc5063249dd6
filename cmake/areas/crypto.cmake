# The SHA-256 that checks downloaded archives is OpenSSL's EVP digest (libcrypto only). Only
# its headers are used at build time: the library is loaded when the first digest is taken.
find_package(OpenSSL REQUIRED COMPONENTS Crypto)
target_include_directories(ondrel_cli PRIVATE ${OPENSSL_INCLUDE_DIR})
target_link_libraries(ondrel_cli PRIVATE ${CMAKE_DL_LIBS})
