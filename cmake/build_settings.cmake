# Build settings: values a release build replaces. The defaults point at the local development service.
set(CINDRAL_SERVER "http://127.0.0.1:8080" CACHE STRING "Built-in service base URL")
set(CINDRAL_MEDIA_HOST "127.0.0.1" CACHE STRING "Built-in media server host")
set(CINDRAL_DOWNLOAD_PAGE "http://127.0.0.1:8080/download" CACHE STRING "Download page named in terminal messages")
set(CINDRAL_STUN_HOST "stun.l.google.com" CACHE STRING "Public STUN server host for Direct mode")
set(CINDRAL_CERTIFICATE "${CMAKE_SOURCE_DIR}/test-support/certs/dev-cert.pem" CACHE FILEPATH
    "PEM certificate the relay pins (the media server's end-entity certificate)")
# The default is the development update key, whose private half signs the development service's manifests.
file(STRINGS "${CMAKE_SOURCE_DIR}/test-support/certs/dev-update-key.hex" cindral_dev_update_key LIMIT_COUNT 1)
set(CINDRAL_UPDATE_KEY "${cindral_dev_update_key}" CACHE STRING
    "Ed25519 public key of the update manifest (64 hex characters)")
set(CINDRAL_UPDATE_PLATFORM "macos-app" CACHE STRING "Platform name of this build's update packages")
set(CINDRAL_UPDATE_CONTEXT "cindral update manifest v1" CACHE STRING "Context text the manifest signature starts with")
set(CINDRAL_BUNDLE_ID "app.cindral.mac" CACHE STRING "Bundle identifier; running instances are found by it")
set(CINDRAL_CARRIED_FFMPEG "/usr/bin/ffmpeg" CACHE FILEPATH "FFmpeg executable image embedded into the program")

# The development key and certificate have their private halves in the tree: a build that still trusts either
# accepts updates and media servers that anyone with a checkout can sign or impersonate.
set(cindral_dev_trusted "")
string(TOLOWER "${CINDRAL_UPDATE_KEY}" cindral_update_key_lower)
string(TOLOWER "${cindral_dev_update_key}" cindral_dev_update_key_lower)
if(cindral_update_key_lower STREQUAL cindral_dev_update_key_lower)
  list(APPEND cindral_dev_trusted CINDRAL_UPDATE_KEY)
endif()
if(EXISTS "${CINDRAL_CERTIFICATE}")
  file(SHA256 "${CINDRAL_CERTIFICATE}" cindral_certificate_hash)
  file(SHA256 "${CMAKE_SOURCE_DIR}/test-support/certs/dev-cert.pem" cindral_dev_certificate_hash)
  if(cindral_certificate_hash STREQUAL cindral_dev_certificate_hash)
    list(APPEND cindral_dev_trusted CINDRAL_CERTIFICATE)
  endif()
endif()
if(cindral_dev_trusted)
  list(JOIN cindral_dev_trusted " and " cindral_dev_named)
  message(WARNING "This build trusts the development ${cindral_dev_named} (private halves in "
                  "test-support/certs/). A release build sets both CINDRAL_UPDATE_KEY and CINDRAL_CERTIFICATE.")
endif()
