// The plugin bridge's reading of a plugin's requests on POST /v1/rpc, in the
// handler's order (plugin_bridge/bridge_server.cpp): the body checked as
// UTF-8, its `type` read without building the document, a hello's labels,
// and the chunked upload requests run against one session's uploads
// (plugin_bridge/chunks.hpp), with the refusal, the reply or the assembled
// "asset.put" request each gives.
//
// Input: one request body a line. A plugin sends back the upload id it was
// given, which no fuzzer can guess: "@id" in a line stands for the id of the
// latest upload the bridge began. Each request comes a second after the one
// before.
#include <nlohmann/json.hpp>

#include <map>
#include <string>
#include <string_view>

#include "core/base64.hpp"
#include "core/strict_json.hpp"
#include "core/utf8.hpp"
#include "fuzz_target.hpp"
#include "local_server/json_scan.hpp"
#include "plugin_bridge/bridge_server.hpp"
#include "plugin_bridge/bridge_sessions.hpp"
#include "plugin_bridge/chunks.hpp"

namespace {

namespace pb = quill::plugin_bridge;
namespace ls = quill::local_server;
using quill::json::Json;

std::string with_upload_id(std::string_view line, const std::string& id) {
    return fuzz::replace_marks(line, "@id", id);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view input(reinterpret_cast<const char*>(data), size);
    pb::Uploads uploads;
    std::map<std::string, std::uint64_t> sizes;  // upload id -> the size begun with
    std::string last_id;
    auto now = std::chrono::steady_clock::time_point{} + std::chrono::hours(1);
    while (!input.empty()) {
        const auto nl = input.find('\n');
        const std::string body = with_upload_id(input.substr(0, nl), last_id);
        input.remove_prefix(nl == std::string_view::npos ? input.size() : nl + 1);
        now += std::chrono::seconds(1);
        if (!quill::is_valid_utf8(body)) continue;  // answered 400
        const std::string type = pb::read_request_type(body);
        if (type == "hello") {
            const auto labels = pb::read_hello_labels(ls::parse_json_object(body).value_or(Json::object()));
            for (const auto* label : {&labels.plugin, &labels.document})
                if (*label) fuzz::require(!(*label)->empty() && (*label)->size() <= 200, "a label is 1 to 200 bytes");
            continue;
        }
        if (!pb::is_chunked_upload_type(type)) continue;  // forwarded to the page as it is
        Json doc = ls::parse_json_object(body).value_or(Json::object());
        auto outcome = pb::handle_chunked_upload(uploads, type, doc, now);
        fuzz::require(uploads.size() <= pb::k_uploads_per_session, "a session holds at most two uploads");
        if (auto* refusal = std::get_if<pb::UploadRefusal>(&outcome)) {
            fuzz::require(refusal->status >= 400 && refusal->status <= 499 && !refusal->message.empty(),
                          "a refusal is a client error that says why");
            fuzz::require(quill::json::parse_strict(pb::bridge_error_body(refusal->code, refusal->message)).has_value(),
                          "its error body is JSON");
            continue;
        }
        if (auto* reply = std::get_if<pb::UploadReply>(&outcome)) {
            // A reply lists up to one index per chunk, thousands of them: it
            // is checked as JSON without being built, and read whole only
            // where its fields are used (building it took five times what
            // the bridge took to write it).
            fuzz::require(reply->json.starts_with('{') && nlohmann::json::accept(reply->json),
                          "a reply is a JSON object");
            if (type == "asset.put.begin") {
                auto parsed = quill::json::parse_strict(reply->json);
                fuzz::require(parsed && parsed->is_object(), "a begin's reply reads");
                last_id = parsed->at("uploadId").get<std::string>();
                sizes[last_id] = parsed->at("size").get<std::uint64_t>();
                fuzz::require(sizes[last_id] >= 1 && sizes[last_id] <= pb::k_upload_max_size, "a size within the cap");
            }
            continue;
        }
        // An upload ended: the request that goes to the page instead.
        const std::string& request = std::get<pb::UploadForward>(outcome).request;
        fuzz::require(pb::read_request_type(request) == "asset.put", "an ended upload becomes an asset.put");
        auto assembled = quill::json::parse_strict(request);
        fuzz::require(assembled.has_value(), "the assembled request is JSON");
        const auto& file = assembled->at("data").get_ref<const std::string&>();
        auto begun = sizes.find(pb::bounded_text_field(doc, "uploadId", 128).value_or(""));
        fuzz::require(begun != sizes.end(), "only a begun upload ends");
        // Chunks are joined as sent, their bits after the data unchecked (the
        // page decodes them): the whole text has the shape of the file's size.
        fuzz::require(quill::has_base64_shape(file, begun->second), "its data is the base64 of the whole file");
    }
    return 0;
}
