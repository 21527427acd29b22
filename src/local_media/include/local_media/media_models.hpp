// Media models: a folder of files named by a media model id inside the
// `media` folder of the local models, and the picture program's tokenizer
// word lists in one versioned folder.
//
// Pure checks and path joins; thread-safe.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "core/result.hpp"
#include "shell/app_handle.hpp"

namespace quill::local_media {

// 1 to 95 bytes of a-z, 0-9, '-', '.', '_'; not beginning with '.'; no "..".
// Else "invalid model id: <id>".
Status validate_media_model_id(std::string_view id);

// The user's own models (saved LoRAs among them) begin with "custom-".
bool is_custom_model_id(std::string_view id);

// The media models folder (created on demand) and one model's folder inside
// it (not created).
Result<std::filesystem::path> media_models_dir(const shell::AppHandle& app);
Result<std::filesystem::path> media_model_dir(const shell::AppHandle& app, std::string_view id);

// True when folder/name is a regular file, links followed.
bool is_regular_file_at(const std::filesystem::path& path);

struct WordListRow {
    std::string_view file;
    std::uint64_t size_bytes;
    std::string_view sha256;
};

inline constexpr std::string_view k_word_lists_version = "2988060a4338";

// The eight word lists, in their fixed order.
const std::array<WordListRow, 8>& word_list_table();

// local-models/sd-word-lists/<version>; the inner folder is not created.
Result<std::filesystem::path> word_lists_dir(const shell::AppHandle& app);

}  // namespace quill::local_media
