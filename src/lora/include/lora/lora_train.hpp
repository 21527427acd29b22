// The on-device LoRA training command's checks. Training itself is not part
// of this build: a request that passes every check is refused all the same,
// with a text the page recognises.
//
// Pure; thread-safe.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "core/result.hpp"
#include "core/strict_json.hpp"

namespace quill::lora {

enum class TrainBase { klein_4b, klein_9b };

}  // namespace quill::lora

namespace quill::json {
template <>
inline constexpr auto enum_names<lora::TrainBase> =
    names_of<lora::TrainBase>({{lora::TrainBase::klein_4b, "klein-4b"}, {lora::TrainBase::klein_9b, "klein-9b"}});
}  // namespace quill::json

namespace quill::lora {

struct TrainPicture {
    std::string data;
    std::string caption;
    static constexpr std::string_view json_name = "TrainPicture";
    static constexpr bool json_array_form = true;
    static constexpr auto json_fields =
        std::make_tuple(json::field("data", &TrainPicture::data), json::field("caption", &TrainPicture::caption));
};

struct TrainRequest {
    TrainBase base{};
    std::string lora_id;
    std::string file;
    std::string trigger;
    std::uint32_t steps = 0;
    std::uint32_t rank = 0;
    std::vector<TrainPicture> pictures;
    std::optional<std::string> hf_token;  // never read
    static constexpr std::string_view json_name = "TrainRequest";
    static constexpr bool json_array_form = true;
    static constexpr auto json_fields = std::make_tuple(
        json::field("base", &TrainRequest::base), json::field("loraId", &TrainRequest::lora_id),
        json::field("file", &TrainRequest::file), json::field("trigger", &TrainRequest::trigger),
        json::field("steps", &TrainRequest::steps), json::field("rank", &TrainRequest::rank),
        json::field("pictures", &TrainRequest::pictures), json::field("hfToken", &TrainRequest::hf_token));
};

struct TrainSupport {
    bool helper = false;
    std::uint64_t memory_gib = 0;
    static constexpr std::string_view json_name = "TrainSupport";
    static constexpr auto json_fields = std::make_tuple(json::field("helper", &TrainSupport::helper),
                                                        json::field("memoryGib", &TrainSupport::memory_gib));
};

struct TrainResult {
    std::string file;
    std::uint64_t size_bytes = 0;
    std::string sha256;
    static constexpr std::string_view json_name = "TrainResult";
    static constexpr auto json_fields =
        std::make_tuple(json::field("file", &TrainResult::file), json::field("sizeBytes", &TrainResult::size_bytes),
                        json::field("sha256", &TrainResult::sha256));
};

inline constexpr std::string_view k_training_not_built = "training on this Mac isn't included in this build";

// The id and file rules shared with the LoRA save: a custom media model id
// and a .safetensors model file name.
Status check_lora_target(std::string_view lora_id, std::string_view file);

// One word after trimming: 1 to 40 letters, digits, '-' or '_' (Unicode
// letters and digits), beginning with a letter or digit.
bool is_trigger_word(std::string_view trigger);

// Every check in order, then the refusal.
Result<TrainResult> train_lora(const TrainRequest& request);

// The computer's total memory in whole GiB.
std::uint64_t total_memory_gib();

TrainSupport local_lora_train_supported();

}  // namespace quill::lora
