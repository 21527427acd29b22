// make-tiny-whisper <folder> [--mels 80|128] [--d-model N] [--layers N] [--heads N] [--text-ctx N]
//                   [--f16|--bf16] [--published-vocab] [--seed N]
// Writes a random-weight Whisper model in the Hugging Face folder layout.
#include <cstdio>
#include <cstdlib>
#include <string>

#include "tiny_whisper.hpp"

// Takes the folder from argv[1] and the options after it, then hands both to write_tiny_whisper.
// The exit status tells two kinds of failure apart: 2 for a bad command line, found before
// anything is written, and 1 when the writer reports an error.
int main(int argc, char** argv) {
    if (argc < 2) {
        std::fputs("usage: make-tiny-whisper <folder> [options]\n", stderr);
        return 2;
    }
    quill::fixtures::TinyWhisperOptions o;
    for (int i = 2; i < argc; ++i) {
        std::string a = argv[i];
        // Takes the following argument by advancing the loop's own i, so a value is not parsed
        // again as an option. Base 0 accepts prefixes: 0x10 gives 16 and 010 gives 8. Text without
        // a leading number gives 0.
        auto next = [&]() -> std::uint64_t {
            if (i + 1 >= argc) {
                std::fprintf(stderr, "make-tiny-whisper: %s needs a value\n", a.c_str());
                std::exit(2);
            }
            return std::strtoull(argv[++i], nullptr, 0);
        };
        if (a == "--mels") o.n_mels = static_cast<std::uint32_t>(next());
        else if (a == "--d-model") o.d_model = static_cast<std::uint32_t>(next());
        else if (a == "--layers") o.encoder_layers = o.decoder_layers = static_cast<std::uint32_t>(next());
        else if (a == "--text-ctx") o.max_target_positions = static_cast<std::uint32_t>(next());
        else if (a == "--heads") o.heads = static_cast<std::uint32_t>(next());
        else if (a == "--f16") o.dtype = quill::fixtures::WhisperDtype::f16;
        else if (a == "--bf16") o.dtype = quill::fixtures::WhisperDtype::bf16;
        else if (a == "--published-vocab") o.published_vocab = true;
        else if (a == "--seed") o.seed = next();
        else {
            std::fprintf(stderr, "make-tiny-whisper: unknown option %s\n", a.c_str());
            return 2;
        }
    }
    if (auto r = quill::fixtures::write_tiny_whisper(argv[1], o); !r) {
        std::fprintf(stderr, "make-tiny-whisper: %s\n", r.error().c_str());
        return 1;
    }
    return 0;
}
