// Converting a Blender file or an animated cache (Alembic, USD) to binary
// glTF by running Blender without a window and a script of our own.
//
// Each conversion owns a private folder "quillmark-blender-<pid>-<ns>" in
// the temporary folder, removed whatever the outcome; Blender runs in a
// sandbox where that folder is the only one it can write. The sandbox leads
// its own process group; at the time limit the whole group is killed, and
// everything inside goes with it, so a helper Blender started cannot
// outlive the limit either.
//
// Blocking (polls every 100 ms); thread-safe, conversions share nothing.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "blender/sandbox.hpp"
#include "core/ipc_args.hpp"
#include "core/result.hpp"

namespace quill::blender {

inline constexpr std::chrono::seconds k_convert_time_limit{300};
inline constexpr std::uint64_t k_convert_output_limit = 268'435'456;  // 256 MiB, inclusive

// What Blender converts, by the page's x-source value (exact, case-
// sensitive): "blend" is opened as a Blender file (no import kind); "abc",
// "usd", "usda", "usdc" and "usdz" are imported by the cache script.
struct Convertible {
    std::optional<std::string> import_kind;
};
std::optional<Convertible> is_blender_convertible(std::string_view kind);

struct ConvertLimits {
    std::chrono::milliseconds time = k_convert_time_limit;
    std::uint64_t output_bytes = k_convert_output_limit;
};

// The .glb bytes, or the failure's message: "could not start Blender: ...",
// "Blender took too long and was stopped", "Blender could not convert the
// file: <reason>", "the converted file is too large", or the system's text.
// Blender runs inside `sandbox` (see sandbox.hpp); a missing sandbox program
// or a sandbox that cannot start is a start failure that names it.
Result<Bytes> convert_with_blender(const std::filesystem::path& blender, const std::optional<std::string>& import_kind,
                                   std::span<const std::uint8_t> input, const ConvertLimits& limits = {},
                                   const Sandbox& sandbox = {});

// The reason in a conversion log: the first "QUILLMARK_ERROR " line without
// the marker, trimmed; without one, the last 8 lines that are not blank,
// joined with line feeds.
std::string failure_reason(std::string_view log);

// The scripts' texts.
extern const std::string_view k_export_script_text;
extern const std::string_view k_cache_script_text;

}  // namespace quill::blender
