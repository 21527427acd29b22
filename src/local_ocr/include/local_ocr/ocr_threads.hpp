// The thread count both OCR engines give llama.cpp and the multimodal
// library.
#pragma once

namespace quill::ocr {

// The processor cores, at most 8 (4 when unknown), unless set below.
int ocr_threads();
// 0 (the default) uses the rule above. For tests and the benchmark, where
// the machine is shared.
void set_ocr_threads(int threads);
// True when set_ocr_threads chose a count.
bool ocr_threads_set();

}  // namespace quill::ocr
