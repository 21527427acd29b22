// make-tiny-parler FOLDER TOKENIZER.json [--mini]: writes a random Parler-TTS
// model folder (the tests' tiny shape, or the published mini shape).
#include <cstdio>
#include <string_view>

#include "tiny_parler.hpp"

int main(int argc, char** argv) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: make-tiny-parler FOLDER TOKENIZER.json [--mini]\n");
        return 2;
    }
    const bool mini = argc > 3 && std::string_view(argv[3]) == "--mini";
    const auto options = mini ? quill::fixtures::published_mini_options() : quill::fixtures::TinyParlerOptions{};
    if (auto r = quill::fixtures::write_tiny_parler(argv[1], argv[2], options); !r) {
        std::fprintf(stderr, "make-tiny-parler: %s\n", r.error().c_str());
        return 1;
    }
    return 0;
}
