# The Secret Service store (libsecret over D-Bus).
target_sources(kelto_platform PRIVATE stores/secret_service_store.cpp)
