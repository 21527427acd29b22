/*
 * Prepares the checksum a download is held to and turns download events into JSON for the
 * listener. The checksum is cleaned up in one function, and the yes-or-no test asks that same
 * function, so the two cannot disagree about a blank value. Events become flat objects whose
 * "type" field says which other fields to expect.
 */
#include "models/download_request.hpp"

#include "models/transfer_rules.hpp"

namespace quill::models {

DownloadRequest default_download_options() { return DownloadRequest{}; }

std::optional<std::string> expected_checksum(const DownloadRequest& request) {
    if (!request.sha256) return std::nullopt;
    std::string out(trim_ws(*request.sha256));
    // Blank text counts as no checksum rather than as one that can never match.
    if (out.empty()) return std::nullopt;
    // The transfer compares this text exactly with the computed digest, so case has to be evened
    // out here: " AB12 " becomes "ab12".
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

bool has_expected_checksum(const DownloadRequest& request) { return expected_checksum(request).has_value(); }

json::Json to_json(const DlEvent& event) {
    json::Json out = json::Json::object();
    std::visit(
        [&](const auto& e) {
            using E = std::decay_t<decltype(e)>;
            if constexpr (std::is_same_v<E, DlChecking>) {
                out["type"] = "checking";
                out["received"] = e.received;
                out["total"] = e.total;
            } else if constexpr (std::is_same_v<E, DlProgress>) {
                out["type"] = "progress";
                out["received"] = e.received;
                // The total is unknown when the server announces no length; the field is then null
                // rather than missing.
                out["total"] = e.total ? json::Json(*e.total) : json::Json(nullptr);
            } else if constexpr (std::is_same_v<E, DlDone>) {
                out["type"] = "done";
                out["file"] = e.file;
            } else if constexpr (std::is_same_v<E, DlCancelled>) {
                out["type"] = "cancelled";
                out["file"] = e.file;
            } else {
                // Takes whatever the branches above did not name, so a new event type needs its
                // own branch or a message field.
                out["type"] = "error";
                out["message"] = e.message;
            }
        },
        event);
    return out;
}

std::string_view end_text(DownloadEnd end) { return end == DownloadEnd::done ? "done" : "cancelled"; }

}  // namespace quill::models
