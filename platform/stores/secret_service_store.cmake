# The Secret Service store (libsecret over D-Bus). Without libsecret the build
# keeps a stand-in that answers errSecNotAvailable for "secret-service:".
if(LIBSECRET_FOUND)
  target_sources(kelto_platform PRIVATE
    stores/secret_service_store.cpp
    stores/secret_service_store_codec.cpp
    stores/secret_service_store_dbus.cpp)
  target_link_libraries(kelto_platform PUBLIC PkgConfig::LIBSECRET)
  target_compile_definitions(kelto_platform PUBLIC KELTO_HAVE_LIBSECRET)
else()
  message(STATUS "libsecret-1 not found: the Secret Service store is left out")
  target_sources(kelto_platform PRIVATE stores/secret_service_store_unavailable.cpp)
endif()
