/*
 * Keeps a speech model's configuration behind a private Impl that is reached through a movable
 * handle. Instances come from build, which copies the configuration into a fresh Impl, and
 * failures are reported through Result rather than thrown.
 */
#include "local_tts/parler_model.hpp"

namespace quill::tts {

struct ParlerModel::Impl {
    ParlerConfig config;
};

ParlerModel::ParlerModel(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
// The move operations and destructor are defaulted here, after Impl is defined, because destroying
// a unique_ptr<Impl> needs the complete type. Defaulting them in the header would break callers
// that see only a forward declaration.
ParlerModel::ParlerModel(ParlerModel&&) noexcept = default;
ParlerModel& ParlerModel::operator=(ParlerModel&&) noexcept = default;
ParlerModel::~ParlerModel() = default;

Result<ParlerModel> ParlerModel::build(const ParlerConfig& config, const ml::SafetensorsFile&) {
    auto impl = std::make_unique<Impl>();
    impl->config = config;
    return ParlerModel(std::move(impl));
}

Result<std::vector<float>> ParlerModel::encode(std::span<const std::int32_t>, int) {
    return fail("the text encoder is not available yet");
}

Result<CodeTable> ParlerModel::generate(std::span<const std::int32_t>, std::span<const std::int32_t>, CodeSampler&,
                                        std::uint32_t, int) {
    return fail("the Parler decoder is not available yet");
}

Result<std::vector<float>> ParlerModel::decode_codes(const CodeTable&, int) {
    return fail("the audio codec is not available yet");
}

}  // namespace quill::tts
