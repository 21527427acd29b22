// What the system says about itself: uname(2), os-release, the locale
// variables and the host name.
//
// Thread-safe.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace shell::plugins {

struct SystemFacts {
    std::string platform;       // "linux"
    std::string arch;           // the machine as uname names it: "x86_64", "aarch64"
    std::string family;         // "unix"
    std::string os_type;        // "linux"
    std::string version;        // os-release VERSION_ID ("12"), else the kernel release
    std::optional<std::string> locale;  // BCP 47 ("en-GB"); none for "C"/"POSIX" or unset
    std::string hostname;
    std::string eol;            // "\n"
    std::string exe_extension;  // "" (programs here have none)
};

SystemFacts read_system_facts();

// The BCP 47 tag of a POSIX locale name ("en_GB.UTF-8@euro" -> "en-GB");
// none for "", "C" and "POSIX".
std::optional<std::string> bcp47_of_posix_locale(std::string_view name);

// VERSION_ID of an os-release text, without quotes; none when absent.
std::optional<std::string> os_release_version(std::string_view text);

}  // namespace shell::plugins
