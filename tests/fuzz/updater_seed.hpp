// What the updater harnesses share: the public key their seed signatures
// were made with (minisign format, key id 1315A5A5546D451), the package
// bytes those signatures cover, and the application's own version, as the
// builder hands them to the updater.
#pragma once

#include <string_view>

#include "app_config/app_config.hpp"

namespace fuzz::updater {

// The settings' "pubkey": the key file, Base64-encoded as a whole.
inline constexpr std::string_view k_pubkey_setting =
    "dW50cnVzdGVkIGNvbW1lbnQ6IG1pbmlzaWduIHB1YmxpYyBrZXkgMTMxNUE1QTU1NDZENDUxClJXUlJUVVpWV2xveEFYVmNUTGtsYktmTnhL"
    "ejl4cy91Mm9TUUYrVzUrVkZPbVJrYjFuNExEVUoyCg==";
inline constexpr std::string_view k_package = "quillmark package bytes\n";
inline constexpr std::string_view k_current_version = quill::app_config::k_version;

}  // namespace fuzz::updater
