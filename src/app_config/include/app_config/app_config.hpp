// The compiled application configuration: product data, the two windows,
// security settings, tray, front-end locations, packaging icons, plugin
// settings and package information, joined with the front end's asset table
// into the context the shell is built from. Built from constants only.
#pragma once

#include <string_view>

#include "shell/config.hpp"

namespace quill::app_config {

inline constexpr std::string_view k_product_name = "Quillmark";
// The program's short name in fatal messages and desktop file names.
inline constexpr std::string_view k_program_name = "quillmark";
inline constexpr std::string_view k_version = "0.38.91";
inline constexpr std::string_view k_identifier = "com.quillmark.screenapp";

// Panics when one of its constants does not parse (the development URL, the
// version); start-up then ends the process with code 101.
shell::Context build_generated_context(shell::AssetTable assets);

}  // namespace quill::app_config
