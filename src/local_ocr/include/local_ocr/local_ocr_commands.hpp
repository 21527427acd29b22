// The page's OCR commands and the recognition behind them.
//
//   local_ocr_recognize (A)     app, "request": RecognizeRequest -> the text
//   local_ocr_unload (A)        app -> null
//   local_ocr_delete_model (A)  app, "model" -> null
//   local_ocr_model_ready (S)   app, "model" -> bool
//   local_ocr_download_file (A) app, "model", "file", "url", "sha256", "custom", "token", "onEvent" -> null
//
// A model's folder decides its engine: model.gguf with mmproj.gguf is run
// by the llama.cpp vision OCR in the text engine, anything else by the
// transformer OCR in LocalOcrState's slot.
#pragma once

#include "commands/command.hpp"
#include "local_ai/local_ai_state.hpp"
#include "local_ocr/local_ocr_state.hpp"
#include "local_ocr/recognize_request.hpp"

namespace quill::local_ocr {

Result<std::string> run_ocr_recognition(const shell::AppHandle& app, local_ai::LocalAiState& text, LocalOcrState& ocr,
                                        const RecognizeRequest& request);
void unload_ocr_engine(local_ai::LocalAiState& local_ai, LocalOcrState& ocr);
Status delete_ocr_model_files(const shell::AppHandle& app, local_ai::LocalAiState& local_ai, LocalOcrState& ocr,
                              std::string_view id);

}  // namespace quill::local_ocr

namespace quill::commands {

CommandResult local_ocr_recognize(CommandCall& call);
CommandResult local_ocr_unload(CommandCall& call);
CommandResult local_ocr_delete_model(CommandCall& call);
CommandResult local_ocr_model_ready(CommandCall& call);
CommandResult local_ocr_download_file(CommandCall& call);

}  // namespace quill::commands
