# The SHA-256 that checks downloaded archives is OpenSSL's EVP digest (libcrypto only).
find_package(OpenSSL REQUIRED COMPONENTS Crypto)
target_link_libraries(ondrel_cli PRIVATE OpenSSL::Crypto)
