/*
 * Fills a folder with one safetensors file per network of a picture pipeline, using random
 * weights. The tensor names and shapes come from the engine's own lists, each tensor gets its
 * values in list order, and the bytes are gathered in memory before a file is written. A single
 * generator runs through the files in turn, so adding, dropping or reordering a tensor changes the
 * values of those after it. The first failure ends the run and leaves the files already written in
 * place.
 */
#include "tiny_diffusion.hpp"

#include <cmath>
#include <cstring>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <utility>
#include <vector>

#include "fixture_prng.hpp"
#include "ggml.h"
#include "local_image/networks.hpp"

namespace quill::fixtures {
namespace {

namespace fs = std::filesystem;
using nlohmann::ordered_json;

// The size test must come first: for a string shorter than the tail the subtraction would wrap
// around.
bool ends_with(const std::string& s, std::string_view tail) {
    return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

// Values that keep a random network's activations near unit size: matrices
// uniform with the deviation 1 / sqrt(fan-in), norm weights near 1, biases
// and norm shifts small.
std::vector<float> values_for(const local_image::TensorShape& t, Prng& rng) {
    std::int64_t count = 1;
    for (auto d : t.shape) count *= d;
    std::vector<float> out(static_cast<std::size_t>(count));
    const bool norm = t.name.find("norm") != std::string::npos;
    if (t.shape.size() == 1) {
        const bool weight = ends_with(t.name, ".weight");
        // Norm weights land in [0.9, 1.1), other one-dimensional tensors in [-0.1, 0.1). Either
        // way one number is drawn per element.
        for (float& v : out) v = norm && weight ? 1.0f + 0.1f * rng.symmetric() : 0.1f * rng.symmetric();
        return out;
    }
    // Fan-in is the product of the dimensions after the first. A uniform value in [-1, 1) has
    // variance 1/3, hence the 3 below: shape [8, 4, 3, 3] has fan-in 36, scale 0.289 and deviation
    // 1/6.
    double fan_in = 1;
    for (std::size_t i = 1; i < t.shape.size(); ++i) fan_in *= static_cast<double>(t.shape[i]);
    // Embedding tables are looked up, not multiplied: unit-size rows.
    const bool table = t.name.find("embedding.weight") != std::string::npos && t.name.find("embeddings.") != std::string::npos;
    const auto scale = static_cast<float>(table ? 1.0 : std::sqrt(3.0 / fan_in));
    for (float& v : out) v = scale * rng.symmetric();
    return out;
}

Status write_file(const fs::path& path, const std::vector<local_image::TensorShape>& tensors, bool f16, Prng& rng) {
    ordered_json header = ordered_json::object();
    header["__metadata__"] = {{"format", "pt"}};
    std::string data;
    for (const auto& t : tensors) {
        const std::vector<float> v = values_for(t, rng);
        // Offsets count from the start of the data section, not of the file, so they don't depend
        // on the header's length.
        const std::size_t begin = data.size();
        if (f16) {
            std::vector<ggml_fp16_t> half(v.size());
            ggml_fp32_to_fp16_row(v.data(), half.data(), static_cast<std::int64_t>(v.size()));
            data.append(reinterpret_cast<const char*>(half.data()), half.size() * sizeof(ggml_fp16_t));
        } else {
            data.append(reinterpret_cast<const char*>(v.data()), v.size() * sizeof(float));
        }
        header[t.name] = {{"dtype", f16 ? "F16" : "F32"}, {"shape", t.shape}, {"data_offsets", {begin, data.size()}}};
    }
    std::string head = header.dump();
    // Spaces pad the header to a multiple of 8, so 61 bytes gain 3. The length written in front
    // must include them, which is why it is taken afterwards.
    head.append((8 - head.size() % 8) % 8, ' ');
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    std::uint64_t size = head.size();
    unsigned char len[8];
    for (int i = 0; i < 8; ++i) len[i] = static_cast<unsigned char>(size >> (8 * i));
    out.write(reinterpret_cast<const char*>(len), 8);
    out.write(head.data(), static_cast<std::streamsize>(head.size()));
    out.write(data.data(), static_cast<std::streamsize>(data.size()));
    // Closing flushes the stream, so the test below also sees a write that fails only then.
    out.close();
    if (!out) return fail("cannot write " + path.string());
    return {};
}

// The VAE's tensors under the older attention names, written out here
// rather than taken from the engine so that a test sees the engine's own
// mapping.
std::vector<local_image::TensorShape> with_older_attention_names(std::vector<local_image::TensorShape> tensors) {
    const std::string attention = "decoder.mid_block.attentions.0.";
    const std::pair<std::string, std::string> renames[] = {
        {"to_q.", "query."}, {"to_k.", "key."}, {"to_v.", "value."}, {"to_out.0.", "proj_attn."}};
    for (auto& t : tensors) {
        if (!t.name.starts_with(attention)) continue;
        // The trailing dots make whole name parts match: "to_out.0.weight" becomes
        // "proj_attn.weight". Names without one of the four parts stay as they are.
        for (const auto& [current, older] : renames)
            if (t.name.compare(attention.size(), current.size(), current) == 0)
                t.name = attention + older + t.name.substr(attention.size() + current.size());
    }
    return tensors;
}

}  // namespace

Status write_tiny_diffusion(const fs::path& folder, const local_image::PipelineConfig& config, std::uint64_t seed,
                            VaeAttentionNames vae_names) {
    std::error_code ec;
    fs::create_directories(folder, ec);
    // An existing folder sets no error.
    if (ec) return fail("cannot create " + folder.string() + ": " + ec.message());
    Prng rng{seed};
    const char* clip_files[] = {"clip.safetensors", "clip2.safetensors"};
    for (std::size_t i = 0; i < config.encoders.size() && i < 2; ++i)
        if (auto s = write_file(folder / clip_files[i], local_image::clip_tensors(config.encoders[i]), false, rng); !s)
            return s;
    if (auto s = write_file(folder / "unet.safetensors", local_image::unet_tensors(config.unet), true, rng); !s)
        return s;
    auto vae = local_image::vae_tensors(config.vae);
    if (vae_names == VaeAttentionNames::older) vae = with_older_attention_names(std::move(vae));
    return write_file(folder / "vae.safetensors", vae, false, rng);
}

}  // namespace quill::fixtures
