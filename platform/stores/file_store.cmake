# The encrypted file store (SQLite + OpenSSL + Argon2id).
target_sources(kelto_platform PRIVATE stores/file_store.cpp)
target_link_libraries(kelto_platform PUBLIC SQLite::SQLite3 PkgConfig::ARGON2)
