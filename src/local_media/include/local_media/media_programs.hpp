// The media programs: separate executables installed beside the
// application's own, which the back end starts but never links. A program
// counts as present when its path (links followed) is a regular file of more
// than 65,536 bytes; a present program built without its engine says so
// with the not-built marker on its standard error.
//
// Thread-safe; every presence test reads the file system anew.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.hpp"

namespace quill::local_media {

inline constexpr std::string_view k_not_built_marker = "quillmark media helper: not built";
// Files of this size or smaller are placeholders, not programs.
inline constexpr std::uintmax_t k_media_helper_min_bytes = 65'537;

namespace media_program {
inline constexpr std::string_view sd = "quillmark-sd";
inline constexpr std::string_view trellis = "quillmark-trellis";
inline constexpr std::string_view ace_lm = "quillmark-ace-lm";
inline constexpr std::string_view ace_synth = "quillmark-ace-synth";
inline constexpr std::string_view qwen_tts = "quillmark-qwen-tts";
inline constexpr std::string_view sat = "quillmark-sat";
inline constexpr std::string_view sa3 = "quillmark-sa3";
inline constexpr std::string_view audiocpp = "quillmark-audiocpp";
inline constexpr std::string_view crispasr = "quillmark-crispasr";
}  // namespace media_program

// The running executable's folder joined with `name`. Fails with "no
// executable path: <error>" or "no executable directory".
Result<std::filesystem::path> helper_program_path(std::string_view name);

bool media_helper_built(std::string_view name);

// "image" and "video", "model3d", then the sound engines, each listed when
// every program it needs is present.
std::vector<std::string> local_media_supported();

// The folder the programs are looked for in: the executable's by default;
// tests point it at a folder of fake programs (none restores the default).
void set_media_programs_dir(std::optional<std::filesystem::path> dir);

}  // namespace quill::local_media
