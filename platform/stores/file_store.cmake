# The encrypted file store (SQLite + OpenSSL + Argon2id).
target_sources(kelto_platform PRIVATE
  stores/file_store.cpp
  stores/file_store_crypto.cpp
  stores/file_store_factory.cpp
  stores/file_store_format.cpp
  stores/file_store_query_plan.cpp
  stores/file_store_kdf.cpp
  stores/file_store_password_sources.cpp
  stores/file_store_session_cache.cpp
  stores/file_store_sqlite.cpp)
target_link_libraries(kelto_platform PUBLIC SQLite::SQLite3 PkgConfig::ARGON2)
# The session cache in the kernel keyring; without libkeyutils the cache is
# never available and unlocking always uses the password.
if(TARGET PkgConfig::KEYUTILS)
  target_link_libraries(kelto_platform PUBLIC PkgConfig::KEYUTILS)
  set_property(SOURCE stores/file_store_session_cache.cpp APPEND PROPERTY COMPILE_DEFINITIONS KELTO_HAVE_KEYUTILS)
else()
  message(STATUS "libkeyutils not found: file keychains are built without the session cache")
endif()
