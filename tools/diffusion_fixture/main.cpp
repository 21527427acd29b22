// make-tiny-diffusion <folder> <sd15|sdxl-turbo>: writes the tiny pipeline
// of that family's structure into <folder> (the goldens script reads it).
#include <cstdio>
#include <string>

#include "local_image/image_family.hpp"
#include "tiny_diffusion.hpp"

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: make-tiny-diffusion <folder> <sd15|sdxl-turbo>\n");
        return 2;
    }
    const auto& family = quill::local_image::image_family(argv[2]);
    auto written = quill::fixtures::write_tiny_diffusion(argv[1], quill::local_image::tiny_pipeline(family));
    if (!written) {
        std::fprintf(stderr, "%s\n", written.error().c_str());
        return 1;
    }
    return 0;
}
