# The encrypted file store (SQLite + OpenSSL + Argon2id).
target_sources(kelto_platform PRIVATE
  stores/file_store.cpp
  stores/file_store_crypto.cpp
  stores/file_store_factory.cpp
  stores/file_store_format.cpp
  stores/file_store_kdf.cpp
  stores/file_store_password_sources.cpp
  stores/file_store_sqlite.cpp)
target_link_libraries(kelto_platform PUBLIC SQLite::SQLite3 PkgConfig::ARGON2)
