# Libraries the system's objects need, and the engine download settings.

# The engine's digest is computed with libcrypto; https downloads use libssl.
find_package(OpenSSL REQUIRED COMPONENTS Crypto SSL)

# Where the engine comes from and what it must be. A host that ships its own
# engine (and every test) may override URL and digest at run time by setting
# both environment variables of the same names.
set(VYR_ENGINE_URL "http://engine.vyrmark.invalid/vyr-engine-linux" CACHE STRING
    "http:// or https:// URL of the engine executable")
set(VYR_ENGINE_SHA256 "" CACHE STRING
    "SHA-256 of the engine executable, 64 lowercase hexadecimal digits; empty installs nothing")
set(VYR_ENGINE_MAX_BYTES "268435456" CACHE STRING
    "Largest engine download accepted, in bytes")
# The release mode instead: a signed release file names the engine, and the
# plug-in trusts the keys, not one digest. The same environment variables,
# both set, override them at run time.
set(VYR_ENGINE_RELEASE_URL "" CACHE STRING
    "http:// or https:// URL of the signed release file; empty: the pinned mode")
set(VYR_ENGINE_KEYS "" CACHE STRING
    "Ed25519 public keys that sign releases, each the base64 of its 32 bytes, separated by ;")

# The download client speaks HTTP and HTTPS only; any other URL would build a
# plug-in that can never fetch its engine. Empty builds one that downloads
# nothing.
if(NOT VYR_ENGINE_URL STREQUAL "" AND NOT VYR_ENGINE_URL MATCHES "^[hH][tT][tT][pP][sS]?://[^/?#]")
    message(FATAL_ERROR "VYR_ENGINE_URL must begin with http:// or https:// and name a host "
        "(it is \"${VYR_ENGINE_URL}\")")
endif()
if(NOT VYR_ENGINE_SHA256 STREQUAL "" AND NOT VYR_ENGINE_SHA256 MATCHES "^[0-9a-f]+$")
    message(FATAL_ERROR "VYR_ENGINE_SHA256 must be lowercase hexadecimal")
endif()
string(LENGTH "${VYR_ENGINE_SHA256}" vyr_digest_length)
if(NOT vyr_digest_length EQUAL 0 AND NOT vyr_digest_length EQUAL 64)
    message(FATAL_ERROR "VYR_ENGINE_SHA256 must have 64 digits")
endif()
if(NOT VYR_ENGINE_RELEASE_URL STREQUAL "" AND NOT VYR_ENGINE_RELEASE_URL MATCHES "^[hH][tT][tT][pP][sS]?://[^/?#]")
    message(FATAL_ERROR "VYR_ENGINE_RELEASE_URL must begin with http:// or https:// and name a host "
        "(it is \"${VYR_ENGINE_RELEASE_URL}\")")
endif()
if(NOT VYR_ENGINE_RELEASE_URL STREQUAL "" AND VYR_ENGINE_KEYS STREQUAL "")
    message(FATAL_ERROR "VYR_ENGINE_RELEASE_URL needs VYR_ENGINE_KEYS: set the public keys "
        "that sign its releases (vyrrelease keygen prints one)")
endif()
if(VYR_ENGINE_RELEASE_URL STREQUAL "" AND NOT VYR_ENGINE_KEYS STREQUAL "")
    message(FATAL_ERROR "VYR_ENGINE_KEYS needs VYR_ENGINE_RELEASE_URL: set the URL of the "
        "signed release file, or empty the keys for the pinned mode")
endif()
if(NOT VYR_ENGINE_RELEASE_URL STREQUAL "" AND NOT VYR_ENGINE_SHA256 STREQUAL "")
    message(FATAL_ERROR "VYR_ENGINE_RELEASE_URL and VYR_ENGINE_SHA256 select two modes: empty "
        "VYR_ENGINE_SHA256 for the release mode, or VYR_ENGINE_RELEASE_URL and VYR_ENGINE_KEYS "
        "for the pinned mode")
endif()
if(NOT VYR_ENGINE_KEYS STREQUAL "" AND NOT VYR_ENGINE_KEYS MATCHES "^[A-Za-z0-9+/]+=(;[A-Za-z0-9+/]+=)*$")
    message(FATAL_ERROR "VYR_ENGINE_KEYS must be base64 public keys separated by ; "
        "(it is \"${VYR_ENGINE_KEYS}\")")
endif()
if(NOT VYR_ENGINE_MAX_BYTES MATCHES "^[1-9][0-9]*$" OR VYR_ENGINE_MAX_BYTES GREATER 4294967295)
    message(FATAL_ERROR "VYR_ENGINE_MAX_BYTES must be a number of bytes below 4 GiB")
endif()

# The checked settings go to a header in the build tree, each text as a C++
# string literal: a backslash, a quote or a line break stays part of the text.
function(vyr_string_literal out text)
    string(REPLACE "\\" "\\\\" text "${text}")
    string(REPLACE "\"" "\\\"" text "${text}")
    string(REPLACE "\n" "\\n" text "${text}")
    string(REPLACE "\r" "\\r" text "${text}")
    set(${out} "${text}" PARENT_SCOPE)
endfunction()
vyr_string_literal(VYR_ENGINE_URL_LITERAL "${VYR_ENGINE_URL}")
vyr_string_literal(VYR_ENGINE_SHA256_LITERAL "${VYR_ENGINE_SHA256}")
vyr_string_literal(VYR_ENGINE_RELEASE_URL_LITERAL "${VYR_ENGINE_RELEASE_URL}")
vyr_string_literal(VYR_ENGINE_KEYS_LITERAL "${VYR_ENGINE_KEYS}")
set(VYR_ENGINE_SETTINGS_DIR ${PROJECT_BINARY_DIR}/settings)
configure_file(${CMAKE_CURRENT_LIST_DIR}/vyr_engine_settings.h.in
    ${VYR_ENGINE_SETTINGS_DIR}/vyr_engine_settings.h @ONLY)

# Called once the layers' targets exist: what each takes from outside.
macro(vyr_layer_dependencies)
    target_link_libraries(vyr_download PUBLIC OpenSSL::SSL OpenSSL::Crypto)
    target_link_libraries(vyr_core PUBLIC OpenSSL::Crypto)
    # The engine settings' header, for the core's engine download only.
    target_include_directories(vyr_core PRIVATE ${VYR_ENGINE_SETTINGS_DIR})
endmacro()
