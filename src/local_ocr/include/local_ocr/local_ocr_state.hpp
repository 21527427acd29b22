// The managed state of the transformer OCR: its engine slot (one loaded
// PaddleOCR-VL model at most), residency kind 4. The llama.cpp vision OCR
// keeps its model in the text engine instead (llama_ocr.hpp).
#pragma once

#include "local_ocr/ocr_engine.hpp"
#include "models/engine_slot.hpp"

namespace quill::local_ocr {

struct LocalOcrState {
    models::EngineSlot<OcrEngine> slot;
};

}  // namespace quill::local_ocr
