/*
 * Turns a recognition request into what the engine needs: a task name, the instruction text for it
 * and a token limit.
 */
#include "local_ocr/recognize_request.hpp"

#include <algorithm>

namespace quill::local_ocr {

// The view may point into the request, which must outlive it.
std::string_view task_of(const RecognizeRequest& request) {
    return request.task ? std::string_view(*request.task) : std::string_view("ocr");
}

std::string_view task_instruction(OcrEngineKind engine, std::string_view task) {
    const bool llama = engine == OcrEngineKind::llama;
    if (task == "table") return llama ? "把图中的表格解析为HTML。" : "Table Recognition:";
    if (task == "formula") return llama ? "识别图片中的公式，用LaTeX格式表示。" : "Formula Recognition:";
    if (task == "chart")
        return llama ? "解析图中的图表，对于流程图使用Mermaid格式表示，其他图表使用Markdown格式表示。"
                     : "Chart Recognition:";
    // An unknown task gets the plain text instruction.
    return llama ? "提取图中的文字。" : "OCR:";
}

std::uint32_t token_budget(std::optional<std::uint64_t> max_length, OcrEngineKind engine) {
    if (!max_length) return engine == OcrEngineKind::llama ? 2048 : 1024;
    // Clamped before narrowing: 4294967296 becomes 4096, where narrowing first would give 0 and
    // then 16.
    return static_cast<std::uint32_t>(std::clamp<std::uint64_t>(*max_length, 16, 4096));
}

}  // namespace quill::local_ocr
