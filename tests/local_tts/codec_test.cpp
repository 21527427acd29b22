// The codec's graph against a plain double-precision DAC decoder written
// here from the published layers (weight-normed convolutions, Snake,
// transposed convolutions, residual units), on random models of shapes the
// committed golden does not reach: odd and unit strides, channel counts
// that fill no vector, one frame, more threads than rows, and Snake
// arguments past the range of the vectorized sine.
#include <gtest/gtest.h>

#include <cmath>
#include <span>
#include <string>
#include <vector>

#include "local_tts/tts_engine.hpp"
#include "ml/safetensors.hpp"
#include "temp_folder.hpp"
#include "tensor_edit.hpp"
#include "tiny_parler.hpp"

namespace {

namespace fs = std::filesystem;
using namespace quill::local_tts;
using quill::testing::TempFolder;
using quill::testing::edit_tensor;

const fs::path k_here = QUILL_TTS_TEST_DIR;

// Channels x time, time innermost.
struct Signal {
    // Reference tensors are held in doubles, so their rounding is negligible beside the engine's
    // float results.
    int channels = 0, length = 0;
    std::vector<double> v;
    // The buffer starts at zero because decode and conv_transpose add into a fresh Signal. The
    // cast comes before the product so that it is computed as size_t, not int.
    Signal(int c, int l) : channels(c), length(l), v(static_cast<std::size_t>(c) * l, 0.0) {}
    // Row c starts at c * length: with a length of 12, at(2, 3) is element 27. The index is not
    // checked, so callers keep c and t in range.
    double& at(int c, int t) { return v[static_cast<std::size_t>(c) * length + t]; }
    double at(int c, int t) const { return v[static_cast<std::size_t>(c) * length + t]; }
};

// Runs the decoder layer by layer, reading each tensor by name when it is needed. From the
// engine's side it takes only the parsed configuration and the code table, so a mistake in the
// graph is not repeated here.
class ReferenceCodec {
public:
    explicit ReferenceCodec(const quill::ml::SafetensorsFile& file) : file_(file) {}

    std::vector<double> decode(const CodeTable& codes, const DacConfig& ac) {
        const std::string ae = "audio_encoder.model.";
        // Each codebook's projection is summed into this one latent signal, which therefore has to
        // begin at zero.
        Signal z(ac.latent_dim, codes.frames);
        for (int c = 0; c < codes.codebooks; ++c) {
            const std::string q = ae + "quantizer.quantizers." + std::to_string(c) + ".";
            const auto book = tensor(q + "codebook.weight");
            Signal e(ac.codebook_dim, codes.frames);
            // Codes are stored one codebook after another: with 7 frames, codebook 1's frame 2 is
            // codes[9]. The book holds a row per code, so the copy also turns rows into channels.
            for (int f = 0; f < codes.frames; ++f)
                for (int d = 0; d < ac.codebook_dim; ++d)
                    e.at(d, f) = book[static_cast<std::size_t>(codes.codes[c * codes.frames + f]) * ac.codebook_dim + d];
            // One tap without padding keeps the frame count, and out_proj must give latent_dim
            // channels, since the sum below pairs elements by flat index.
            const Signal y = conv(e, q + "out_proj", 1, 0);
            for (std::size_t i = 0; i < z.v.size(); ++i) z.v[i] += y.v[i];
        }
        const std::string d = ae + "decoder.model.";
        Signal x = conv(z, d + "0", 1, 3);
        const std::size_t blocks = ac.upsampling_ratios.size();
        for (std::size_t b = 0; b < blocks; ++b) {
            // Entry 0 of the decoder's list is the opening convolution, so block b sits at b + 1.
            // With two ratios the blocks are 1 and 2, and the closing Snake and convolution are 3
            // and 4.
            const std::string blk = d + std::to_string(b + 1) + ".block.";
            x = conv_transpose(snake(x, blk + "0"), blk + "1", ac.upsampling_ratios[b]);
            const int dilations[3] = {1, 3, 9};
            for (int r = 0; r < 3; ++r) {
                const std::string ru = blk + std::to_string(r + 2) + ".block.";
                // The padding of 3 * dilation cancels what seven taps take away: at dilation 9 the
                // length changes by +54 - 54. The unit's output thus lines up with x and can be
                // added element by element.
                const Signal y = conv(snake(conv(snake(x, ru + "0"), ru + "1", dilations[r], 3 * dilations[r]), ru + "2"),
                                      ru + "3", 1, 0);
                for (std::size_t i = 0; i < x.v.size(); ++i) x.v[i] += y.v[i];
            }
        }
        const Signal out = conv(snake(x, d + std::to_string(blocks + 1)), d + std::to_string(blocks + 2), 1, 3);
        std::vector<double> samples(out.v.size());
        for (std::size_t i = 0; i < samples.size(); ++i) samples[i] = std::tanh(out.v[i]);
        return samples;
    }

private:
    // A tensor that is not in the file is recorded as a failure and comes back empty. EXPECT is
    // used because gtest's ASSERT macros need a function returning void.
    std::vector<double> tensor(const std::string& name) {
        const quill::ml::TensorInfo* info = file_.find(name);
        EXPECT_TRUE(info) << name;
        if (!info) return {};
        auto values = quill::ml::tensor_to_f32(file_, *info);
        EXPECT_TRUE(values) << values.error();
        return std::vector<double>(values->begin(), values->end());
    }
    // g v / |v| over each slice along the first dimension.
    std::vector<double> weight(const std::string& prefix) {
        std::vector<double> v = tensor(prefix + ".weight_v");
        const std::vector<double> g = tensor(prefix + ".weight_g");
        // weight_g has one value per slice, so the division gives the slice size. A slice {3, 4}
        // with g = 10 has norm 5 and becomes {6, 8}. For a transposed convolution the slices are
        // input channels, not outputs.
        const std::size_t per = v.size() / g.size();
        for (std::size_t s = 0; s < g.size(); ++s) {
            double sum = 0;
            for (std::size_t i = 0; i < per; ++i) sum += v[s * per + i] * v[s * per + i];
            for (std::size_t i = 0; i < per; ++i) v[s * per + i] *= g[s] / std::sqrt(sum);
        }
        return v;
    }
    // Computes x + sin^2(alpha x) / alpha with one alpha per channel. The 1e-9 keeps the division
    // finite at alpha = 0, where the sine is 0 and x passes through unchanged.
    Signal snake(const Signal& x, const std::string& name) {
        const std::vector<double> alpha = tensor(name + ".alpha");
        Signal y = x;
        for (int c = 0; c < x.channels; ++c)
            for (int t = 0; t < x.length; ++t) {
                const double s = std::sin(alpha[c] * x.at(c, t));
                y.at(c, t) = x.at(c, t) + s * s / (alpha[c] + 1e-9);
            }
        return y;
    }
    // weight [out, in, taps]
    Signal conv(const Signal& x, const std::string& prefix, int dilation, int pad) {
        const std::vector<double> w = weight(prefix), b = tensor(prefix + ".bias");
        const int out = static_cast<int>(b.size());
        // The shape is worked out from sizes alone: 224 weights with 8 biases and 4 input channels
        // make 7 taps.
        const int taps = static_cast<int>(w.size() / b.size() / x.channels);
        Signal y(out, x.length + 2 * pad - (taps - 1) * dilation);
        for (int o = 0; o < out; ++o)
            for (int t = 0; t < y.length; ++t) {
                double sum = b[o];
                for (int c = 0; c < x.channels; ++c)
                    for (int k = 0; k < taps; ++k) {
                        // Positions outside the input count as zeros and are skipped. With a
                        // padding of 3 and dilation 1, output 0 leaves out taps 0 to 2 and starts
                        // at tap 3 on sample 0.
                        const int s = t - pad + k * dilation;
                        if (s >= 0 && s < x.length) sum += w[(static_cast<std::size_t>(o) * x.channels + c) * taps + k] * x.at(c, s);
                    }
                y.at(o, t) = sum;
            }
        return y;
    }
    // weight [in, out, 2 stride]; padding ceil(stride / 2), output padding stride % 2.
    Signal conv_transpose(const Signal& x, const std::string& prefix, int stride) {
        const std::vector<double> w = weight(prefix), b = tensor(prefix + ".bias");
        const int out = static_cast<int>(b.size()), taps = 2 * stride, pad = (stride + 1) / 2;
        // Holds the untrimmed result. Each input sample spreads over 2 * stride outputs, so
        // neighbouring inputs overlap by one stride and their products are added up.
        Signal full(out, (x.length - 1) * stride + taps + stride % 2);
        for (int i = 0; i < x.channels; ++i)
            for (int o = 0; o < out; ++o)
                for (int t = 0; t < x.length; ++t)
                    for (int k = 0; k < taps; ++k)
                        full.at(o, t * stride + k) += w[(static_cast<std::size_t>(i) * out + o) * taps + k] * x.at(i, t);
        // This comes to exactly length * stride. For 7 frames at stride 3: 18 - 4 + 6 + 1 = 21;
        // the odd stride's extra sample makes up for the padding being rounded up.
        Signal y(out, (x.length - 1) * stride - 2 * pad + taps + stride % 2);
        // The first pad samples are dropped here. The bias is added after the overlaps are summed,
        // so that each output gets it once.
        for (int o = 0; o < out; ++o)
            for (int t = 0; t < y.length; ++t) y.at(o, t) = full.at(o, t + pad) + b[o];
        return y;
    }

    // Only a reference is kept, so the opened file must outlive this object.
    const quill::ml::SafetensorsFile& file_;
};

struct CodecCase {
    const char* what;
    std::uint32_t latent, dac_hidden, codebook_dim;
    std::vector<int> upsampling;
    int frames;
    const char* scaled_alpha;  // a Snake whose alpha is made large, or null
};

// The ratios give 8, 15, 6, 4, 32 and again 8 samples a frame. The last case repeats the first
// one's shape, so only the enlarged alphas set them apart.
const CodecCase k_cases[] = {
    {"the tests' tiny codec", 32, 32, 8, {4, 2}, 12, nullptr},
    {"odd strides, widths that fill no vector", 24, 40, 6, {3, 5}, 7, nullptr},
    {"a unit stride, odd widths down to 9", 20, 72, 8, {2, 1, 3}, 5, nullptr},
    {"one frame", 16, 32, 8, {2, 2}, 1, nullptr},
    {"wide rows and a long output", 64, 96, 8, {8, 4}, 9, nullptr},
    {"Snake arguments past the vectorized sine's range", 32, 32, 8, {4, 2}, 12,
     "audio_encoder.model.decoder.model.1.block.2.block.2.alpha"},
};

TEST(ParlerCodec, TheGraphMatchesAPlainDoublePrecisionDecoderOnEveryShape) {
    for (const CodecCase& k : k_cases) {
        SCOPED_TRACE(k.what);
        TempFolder dir("parler-codec");
        quill::fixtures::TinyParlerOptions options;
        options.latent = k.latent;
        options.dac_hidden = k.dac_hidden;
        options.codebook_dim = k.codebook_dim;
        options.upsampling = k.upsampling;
        const fs::path folder = dir.path() / "m";
        ASSERT_TRUE(quill::fixtures::write_tiny_parler(folder, k_here / "fixtures" / "tokenizer.json", options));
        if (k.scaled_alpha) {
            // Alphas near 3e4 on activations of order one reach arguments
            // of 1e4 and more, where the sine falls back to the C library's.
            edit_tensor(folder / "model.safetensors", k.scaled_alpha, [](std::span<float> a) {
                for (float& v : a) v *= 3e4f;
            });
        }
        // Loading comes after the edit, so that the engine and the reference both see the scaled
        // alphas.
        auto engine = load_tts_engine(folder, "m");
        ASSERT_TRUE(engine) << engine.error();
        CodeTable codes{engine->config.audio_encoder.num_codebooks, k.frames, {}};
        // Codebooks form the outer loop to match the table's layout, and the remainder keeps each
        // code inside the codebook.
        for (int c = 0; c < codes.codebooks; ++c)
            for (int f = 0; f < k.frames; ++f)
                codes.codes.push_back((c * 23 + f * f * 5 + f) % static_cast<int>(options.codebook_size));

        auto weights = quill::ml::SafetensorsFile::open(folder / "model.safetensors");
        ASSERT_TRUE(weights) << weights.error();
        const std::vector<double> want = ReferenceCodec(*weights).decode(codes, engine->config.audio_encoder);
        int hop = 1;
        for (int r : k.upsampling) hop *= r;
        // Checks the reference itself first: one output channel and frames * hop samples, such as
        // 7 * 15 = 105 for the odd strides.
        ASSERT_EQ(want.size(), static_cast<std::size_t>(k.frames * hop));

        auto one = engine->model->decode_codes(codes, 1);
        ASSERT_TRUE(one) << one.error();
        ASSERT_EQ(one->size(), want.size());
        // The small starting scale avoids dividing by zero if the reference is silent.
        double gap = 0, scale = 1e-12;
        for (std::size_t i = 0; i < want.size(); ++i) {
            // A NaN has to be caught here, because std::max(gap, NaN) returns gap and the
            // comparison below would pass.
            ASSERT_TRUE(std::isfinite((*one)[i])) << "sample " << i;
            gap = std::max(gap, std::abs((*one)[i] - want[i]));
            scale = std::max(scale, std::abs(want[i]));
        }
        // The error is measured against the loudest sample, so samples near zero do not inflate
        // it.
        EXPECT_LT(gap / scale, 1e-4);
        // Every row of every node is computed whole by one thread, so the
        // thread count does not change a sample; 5 threads leave some of
        // them without rows in the short layers.
        auto five = engine->model->decode_codes(codes, 5);
        ASSERT_TRUE(five) << five.error();
        EXPECT_EQ(*five, *one);
    }
}

}  // namespace
