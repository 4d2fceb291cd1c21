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
