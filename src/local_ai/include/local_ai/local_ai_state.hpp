// The local AI engines' shared state: the text engine, generation ids and
// cancel flags, downloads and imports, the chosen import source.
// Registered once at start and handed to every command that names it; it
// guards its own data.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <string>

#include "core/poison_mutex.hpp"
#include "local_ai/download/download_registry.hpp"
#include "local_ai/import/import_source.hpp"
#include "local_ai/text_engine.hpp"

namespace quill {

using CancelFlag = std::shared_ptr<std::atomic<bool>>;
// Generation id to the cancel flag of that running local generation.
using CancelRegistry = PoisonMutex<std::map<std::uint32_t, CancelFlag>>;

struct LocalAiState {
    // The one text engine; its users hold this lock for the whole of their
    // work ("inference engine lock poisoned" when a holder unwound).
    TextEngineHandle engine = std::make_shared<PoisonMutex<TextEngine>>();
    // True while a generation, a decision or a vision OCR run holds the engine.
    std::shared_ptr<std::atomic<bool>> busy = std::make_shared<std::atomic<bool>>(false);
    // Shared so that a generation thread can remove its own entry at its end.
    std::shared_ptr<CancelRegistry> cancels = std::make_shared<CancelRegistry>();
    // A running model download's key (the accepted file name, or the target
    // path's text) to its cancel flag; running imports hold their keys here
    // too, so an import and a download of one target exclude each other.
    download::DownloadRegistry downloads;
    // The next generation id; the first is 1.
    std::atomic<std::uint32_t> next_id{1};
    // The path the user last chose in the import dialog.
    ImportState import_source;
};

// Builds the state registered at start.
inline std::shared_ptr<LocalAiState> new_local_ai_state() { return std::make_shared<LocalAiState>(); }

}  // namespace quill
