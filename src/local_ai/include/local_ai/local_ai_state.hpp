// The local AI engines' shared state: the text engine service (the engine,
// generation ids, cancel flags), downloads and imports, the chosen import
// source. Registered once at start and handed to every command that names
// it; it guards its own data.
#pragma once

#include <memory>

#include "models/download_registry.hpp"
#include "local_ai/import/import_source.hpp"
#include "local_ai/text_engine_service.hpp"

namespace quill::local_ai {

struct LocalAiState {
    // The one text engine, shared by text generation, the decision model and
    // the vision OCR, and everything that goes with running it. A pool that
    // takes generations installs itself with set_route.
    TextEngineService text_engine;
    // A running model download's key (the accepted file name, or the target
    // path's text) to its cancel flag; running imports hold their keys here
    // too, so an import and a download of one target exclude each other.
    models::DownloadRegistry downloads;
    // The path the user last chose in the import dialog.
    ImportState import_source;
};

// Builds the state registered at start.
inline std::shared_ptr<LocalAiState> new_local_ai_state() { return std::make_shared<LocalAiState>(); }

}  // namespace quill::local_ai
