// Timings of the engines' file layer, one measurement per call, for
// bench/ml/run.py, which runs the reference tools beside it:
//   ml_support_bench encode TOKENIZER.json TEXT_FILE [--lines]
//                                                      tokens and seconds of one encode (or one per line)
//   ml_support_bench picture FILE WIDTH HEIGHT          seconds of decode + Catmull-Rom resize
//   ml_support_bench f16 FILE.safetensors               seconds of mapping and widening every F16 tensor
// Each prints one JSON object.
#include <chrono>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "ml/picture.hpp"
#include "ml/resample.hpp"
#include "ml/safetensors.hpp"
#include "ml/tokenizer.hpp"

namespace {

using Clock = std::chrono::steady_clock;

double since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

std::string read_file(const char* path) {
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), {});
}

int encode(const char* tokenizer_path, const char* text_path, bool lines) {
    const auto t0 = Clock::now();
    auto tokenizer = quill::ml::Tokenizer::load(tokenizer_path);
    if (!tokenizer) {
        std::fprintf(stderr, "load: %s\n", tokenizer.error().c_str());
        return 1;
    }
    const double load = since(t0);
    const std::string text = read_file(text_path);
    std::vector<std::string_view> pieces;
    if (lines) {
        std::string_view rest = text;
        for (std::size_t nl; (nl = rest.find('\n')) != std::string_view::npos; rest.remove_prefix(nl + 1))
            pieces.push_back(rest.substr(0, nl));
        pieces.push_back(rest);
    } else {
        pieces.push_back(text);
    }
    const auto t1 = Clock::now();
    std::size_t tokens = 0;
    for (std::string_view piece : pieces) {
        auto ids = tokenizer->encode(piece, false);
        if (!ids) {
            std::fprintf(stderr, "encode: %s\n", ids.error().c_str());
            return 1;
        }
        tokens += ids->size();
    }
    const double seconds = since(t1);
    std::printf("{\"tokens\": %zu, \"seconds\": %.6f, \"load_seconds\": %.6f}\n", tokens, seconds, load);
    return 0;
}

int picture(const char* path, int width, int height) {
    const std::string file = read_file(path);
    const auto t0 = Clock::now();
    auto pic = quill::ml::decode_picture(
        std::span(reinterpret_cast<const std::uint8_t*>(file.data()), file.size()),
        {quill::ml::PixelLayout::rgb8, 512ull << 20});
    if (!pic) {
        std::fprintf(stderr, "decode: %s\n", pic.error().message.c_str());
        return 1;
    }
    const double decode = since(t0);
    const auto out = quill::ml::resize_picture(*pic, static_cast<std::uint32_t>(width),
                                               static_cast<std::uint32_t>(height));
    const double total = since(t0);
    std::printf("{\"seconds\": %.6f, \"decode_seconds\": %.6f, \"checksum\": %u}\n", total, decode,
                static_cast<unsigned>(out.pixels[out.pixels.size() / 2]));
    return 0;
}

int f16(const char* path) {
    const auto t0 = Clock::now();
    auto file = quill::ml::SafetensorsFile::open(path);
    if (!file) {
        std::fprintf(stderr, "open: %s\n", file.error().c_str());
        return 1;
    }
    // Widen in steps into one buffer, as copy_to_ggml stages a tensor on its
    // way into an engine's memory: each step is one pread of its halves into
    // the upper half of the buffer and their widening in place.
    constexpr std::size_t k_step = quill::ml::k_f32_step;
    std::vector<float> out(k_step);
    std::uint64_t bytes = 0;
    double sum = 0;
    for (const auto& t : file->tensors()) {
        for (std::uint64_t at = 0; at < t.elements; at += k_step) {
            const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(k_step, t.elements - at));
            if (auto s = file->read_f32(t, at, std::span(out.data(), n)); !s) {
                std::fprintf(stderr, "convert: %s\n", s.error().c_str());
                return 1;
            }
            sum += out[n / 2];
        }
        bytes += t.size;
    }
    std::printf("{\"seconds\": %.6f, \"bytes\": %llu, \"checksum\": %.3f}\n", since(t0),
                static_cast<unsigned long long>(bytes), sum);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    const std::string mode = argc > 1 ? argv[1] : "";
    if (mode == "encode" && (argc == 4 || argc == 5))
        return encode(argv[2], argv[3], argc == 5 && std::string(argv[4]) == "--lines");
    if (mode == "picture" && argc == 5) return picture(argv[2], std::atoi(argv[3]), std::atoi(argv[4]));
    if (mode == "f16" && argc == 3) return f16(argv[2]);
    std::fprintf(stderr, "usage: ml_support_bench encode TOKENIZER TEXT [--lines] | picture FILE W H | f16 FILE\n");
    return 2;
}
