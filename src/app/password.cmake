# Admin password hashing (PBKDF2-HMAC-SHA256 records) and the hexadecimal helpers.
find_package(OpenSSL 3 REQUIRED)
target_sources(velmora_app PRIVATE ${CMAKE_CURRENT_LIST_DIR}/PasswordHasher.cpp)
target_link_libraries(velmora_app PRIVATE velmora_protocol OpenSSL::Crypto)
