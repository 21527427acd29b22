// whisper.cpp's model format, made in memory from a model folder in the
// published Hugging Face layout and streamed to whisper.cpp's loader: the
// hyperparameters from the configuration, our mel filter bank, the
// vocabulary as bytes (the tokenizer's byte-level spelling undone), then
// every tensor under the name and shape whisper.cpp expects.
//
// Types: F32 weight files stay F32; F16 files keep their matrices and conv
// kernels in F16 (the biases, norms and position tables become F32, as the
// loader wants); BF16 files become F16 the same way. Tensor data that needs
// no conversion is read from the file straight into the loader's memory; a
// converted tensor is made when the loader reaches it, so at most one
// converted copy exists. The file is read with pread, not through its
// mapping, so that a file cut short since it was opened fails the load
// ("... the file is shorter than when it was opened") instead of faulting.
//
// One stream is read once, on one thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "core/result.hpp"
#include "local_stt/whisper_config.hpp"
#include "ml/safetensors.hpp"
#include "ml/tokenizer.hpp"
#include "whisper.h"

namespace quill::local_stt {

// The published tensor name's whisper.cpp name ("model.encoder.layers.0.
// self_attn.q_proj.weight" -> "encoder.blocks.0.attn.query.weight"), or
// none for a name it does not know. "proj_out.weight" (the output
// projection, tied to the token embedding) maps to none as well.
std::optional<std::string> whisper_tensor_name(std::string_view hf_name);

class WhisperModelStream {
public:
    // Plans the stream; fails on a missing, unknown or misshapen tensor, or
    // a vocabulary that does not fit the configuration. `weights` must
    // outlive the stream.
    static Result<WhisperModelStream> plan(const WhisperConfig& config, const ml::Tokenizer& tokenizer,
                                           const std::vector<float>& mel_filters,
                                           const ml::SafetensorsFile& weights);

    WhisperModelStream(WhisperModelStream&&) noexcept;
    WhisperModelStream& operator=(WhisperModelStream&&) noexcept;
    ~WhisperModelStream();

    // The loader whisper_init_with_params reads from; valid while the
    // stream lives.
    whisper_model_loader loader();

    // Reads up to `size` bytes; fewer only at the end.
    std::size_t read(void* dst, std::size_t size);
    bool at_end() const;
    // A read of the weights that failed while streaming, naming the tensor
    // (the stream then ends); empty while none has.
    const std::string& error() const;

    // The whole stream, for saving it as a whisper.cpp model file.
    std::vector<std::uint8_t> read_all();

private:
    struct Impl;
    explicit WhisperModelStream(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

}  // namespace quill::local_stt
