// Keeping a finished LoRA from the page as a custom media model. The body is
// a 4-byte big-endian header length, a JSON SaveHeader, then the LoRA file
// itself (safetensors), which is checked by its head only, written once
// beside its place under ".part" (hashed meanwhile on a second thread),
// synced and renamed into place.
//
// Blocking file work; thread-safe (two saves of one file race on the part
// file and the last rename wins).
#pragma once

#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <tuple>

#include "core/result.hpp"
#include "core/strict_json.hpp"
#include "lora/lora_train.hpp"
#include "shell/app_handle.hpp"

namespace quill::lora {

struct SaveHeader {
    std::string lora_id;
    std::string file;
    static constexpr std::string_view json_name = "SaveHeader";
    static constexpr auto json_fields =
        std::make_tuple(json::field("loraId", &SaveHeader::lora_id), json::field("file", &SaveHeader::file));
};

struct LoraSaveRequest {
    SaveHeader header;
    std::span<const std::uint8_t> lora;  // inside the body it was decoded from
};

inline constexpr std::uint32_t k_max_save_header_bytes = 4'096;
inline constexpr std::uint64_t k_max_lora_bytes = 1'073'741'824;
inline constexpr std::uint64_t k_max_safetensors_head = 104'857'600;

Result<LoraSaveRequest> decode_lora_save_request(std::span<const std::uint8_t> body);
Status check_lora_bytes(std::span<const std::uint8_t> lora);
Result<TrainResult> store_lora_file(const std::filesystem::path& folder, std::string_view file,
                                    std::span<const std::uint8_t> lora);

Result<TrainResult> local_lora_save(const shell::AppHandle& app, std::span<const std::uint8_t> body);

}  // namespace quill::lora
