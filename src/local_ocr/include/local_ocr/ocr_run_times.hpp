// What one recognition spent, for the benchmarks that set it beside
// llama.cpp's own tool: the vision encoder on the picture alone (as the
// tool's "batch encoding done" figure), and the answer's single-token
// decodes, their count and their time (as its "eval time" figure).
#pragma once

#include <cstdint>

namespace quill::local_ocr {

struct OcrRunTimes {
    double encode_ms = 0;
    std::uint32_t decoded_tokens = 0;
    double decode_ms = 0;
};

}  // namespace quill::local_ocr
