// make-tiny-gguf <path> [--f16|--q8_0] [--embd N] [--layers N] [--ff N] [--heads N] [--kv-heads N]
//                [--ctx N] [--extra-words N]
// Writes a random-weight llama-architecture model for tests and benchmarks.
#include <cstdio>
#include <cstdlib>
#include <string>

#include "tiny_gguf.hpp"

// Exits with 2 for a bad command line and 1 when the model can't be written. Options apply from
// left to right, so the last of several weight types wins.
int main(int argc, char** argv) {
    if (argc < 2) {
        std::fputs("usage: make-tiny-gguf <path> [options]\n", stderr);
        return 2;
    }
    quill::fixtures::TinyModelOptions o;
    for (int i = 2; i < argc; ++i) {
        std::string a = argv[i];
        // Takes the argument after the current option and moves i past it, so the loop doesn't
        // read the value as an option.
        auto next = [&]() -> std::uint32_t {
            if (i + 1 >= argc) {
                std::fprintf(stderr, "make-tiny-gguf: %s needs a value\n", a.c_str());
                std::exit(2);
            }
            // Text that isn't a number becomes 0; for the head counts the writer then refuses it.
            return static_cast<std::uint32_t>(std::strtoul(argv[++i], nullptr, 10));
        };
        if (a == "--f16") o.type = quill::fixtures::WeightType::f16;
        else if (a == "--q8_0") o.type = quill::fixtures::WeightType::q8_0;
        else if (a == "--embd") o.n_embd = next();
        else if (a == "--layers") o.n_layer = next();
        else if (a == "--ff") o.n_ff = next();
        else if (a == "--heads") o.n_head = next();
        else if (a == "--kv-heads") o.n_head_kv = next();
        else if (a == "--ctx") o.n_ctx_train = next();
        else if (a == "--extra-words") o.extra_words = next();
        else {
            std::fprintf(stderr, "make-tiny-gguf: unknown option %s\n", a.c_str());
            return 2;
        }
    }
    // Whether the sizes fit together is checked in the writer, not here.
    if (auto r = quill::fixtures::write_tiny_llama_gguf(argv[1], o); !r) {
        std::fprintf(stderr, "make-tiny-gguf: %s\n", r.error().c_str());
        return 1;
    }
    return 0;
}
