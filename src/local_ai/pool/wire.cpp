/*
 * Turns the messages exchanged with a child process into compact JSON and back. The encoders visit
 * the message variant and write a tag, "op" towards the child and "type" from it, beside the
 * message's own keys. The decoders parse strictly, read that tag with tag_of, decode the same
 * object into the matching Fields struct and move its members into the message. An event is nested
 * one level deeper and carries a "type" tag of its own.
 */
#include "local_ai/pool/wire.hpp"

#include "core/strict_json.hpp"

namespace quill::local_ai::pool {
namespace {

using json::Json;

// The keys listed here must match those encode_to_child writes. It leaves "tokens" out when the
// map is empty, so that key has to stay optional on the reading side.
struct LoadFields {
    std::string file, path;
    std::vector<std::string> workers;
    bool include_local = true;
    std::optional<std::uint32_t> n_ctx;
    std::map<std::string, std::string> tokens;
    static constexpr std::string_view json_name = "Load";
    static constexpr auto json_fields = std::make_tuple(
        json::field("file", &LoadFields::file), json::field("path", &LoadFields::path),
        json::field("workers", &LoadFields::workers), json::field_or_default("includeLocal", &LoadFields::include_local),
        json::field("nCtx", &LoadFields::n_ctx), json::field_or_default("tokens", &LoadFields::tokens));
};
struct GenerateFields {
    std::uint32_t id = 0;
    GenerateRequest request;
    static constexpr std::string_view json_name = "Generate";
    static constexpr auto json_fields =
        std::make_tuple(json::field("id", &GenerateFields::id), json::field("request", &GenerateFields::request));
};
// Shared shape for a message that is nothing but an id; only "cancel" decodes through it.
struct IdFields {
    std::uint32_t id = 0;
    static constexpr std::string_view json_name = "Cancel";
    static constexpr auto json_fields = std::make_tuple(json::field("id", &IdFields::id));
};
struct ReadyFields {
    std::uint64_t load_ms = 0;
    std::vector<std::string> devices;
    static constexpr std::string_view json_name = "Ready";
    static constexpr auto json_fields = std::make_tuple(json::field("loadMs", &ReadyFields::load_ms),
                                                        json::field("devices", &ReadyFields::devices));
};
// Serves two messages of the same shape: the top-level "failed" and the nested "error" event. A
// key added for one becomes part of the other too.
struct MessageFields {
    std::string message;
    static constexpr std::string_view json_name = "Failed";
    static constexpr auto json_fields = std::make_tuple(json::field("message", &MessageFields::message));
};
struct TokenFields {
    std::string text;
    static constexpr std::string_view json_name = "Token";
    static constexpr auto json_fields = std::make_tuple(json::field("text", &TokenFields::text));
};
struct DoneFields {
    std::string finish;
    std::uint32_t prompt_tokens = 0, completion_tokens = 0;
    static constexpr std::string_view json_name = "Done";
    static constexpr auto json_fields = std::make_tuple(json::field("finish", &DoneFields::finish),
                                                        json::field("promptTokens", &DoneFields::prompt_tokens),
                                                        json::field("completionTokens", &DoneFields::completion_tokens));
};
struct ProgressFields {
    std::string stage;
    std::uint32_t done = 0, total = 0;
    static constexpr std::string_view json_name = "Progress";
    static constexpr auto json_fields = std::make_tuple(json::field("stage", &ProgressFields::stage),
                                                        json::field("done", &ProgressFields::done),
                                                        json::field("total", &ProgressFields::total));
};

// The tag of an object: its text, or the reader's error.
Result<std::string> tag_of(const Json& object, std::string_view key) {
    // Checked first because find on an array or a number simply returns end(), so `[1]` would be
    // reported as a missing field instead of a wrong type.
    if (!object.is_object()) return fail(json::invalid_type(object, "internally tagged enum"));
    auto it = object.find(key);
    if (it == object.end()) return fail("missing field `" + std::string(key) + "`");
    if (!it->is_string()) return fail(json::invalid_type(*it, "variant identifier"));
    return it->get<std::string>();
}

// The variants text is pasted in as it stands, so each decoder's list must be kept in step with
// its own if chain. The tag "ping" sent to a child gives: unknown variant `ping`, expected one of
// `load`, `generate`, `cancel`, `shutdown`.
std::string unknown_variant(const std::string& tag, std::string_view variants) {
    return "unknown variant `" + tag + "`, expected one of " + std::string(variants);
}

template <class F>
Result<F> fields(const Json& object) {
    return json::decode<F>(object);
}

// Each branch passes the whole object on, tag included, so the field decoding sees "type" next to
// the event's own keys. The first error, from the tag or a field, is returned unchanged.
Result<WireEvent> decode_wire_event(const Json& object) {
    constexpr std::string_view variants = "`token`, `done`, `error`, `progress`";
    auto tag = tag_of(object, "type");
    if (!tag) return fail(std::move(tag.error()));
    if (*tag == "token") {
        auto f = fields<TokenFields>(object);
        if (!f) return fail(std::move(f.error()));
        return WireEvent{GenEvent::Token{std::move(f->text)}};
    }
    if (*tag == "done") {
        auto f = fields<DoneFields>(object);
        if (!f) return fail(std::move(f.error()));
        return WireEvent{GenEvent::Done{std::move(f->finish), f->prompt_tokens, f->completion_tokens}};
    }
    if (*tag == "error") {
        auto f = fields<MessageFields>(object);
        if (!f) return fail(std::move(f.error()));
        return WireEvent{GenEvent::Error{std::move(f->message)}};
    }
    if (*tag == "progress") {
        auto f = fields<ProgressFields>(object);
        if (!f) return fail(std::move(f.error()));
        return WireEvent{GenEvent::Progress{std::move(f->stage), f->done, f->total}};
    }
    return fail(unknown_variant(*tag, variants));
}

// Compact JSON; a value that cannot be written (text that is not UTF-8)
// has its bad bytes replaced rather than losing the whole line.
std::string dump(const Json& value) { return value.dump(-1, ' ', false, Json::error_handler_t::replace); }

// Returns a view into the argument, so the caller's buffer must outlive it. For "  {}\r\n" first
// is 2 and last is 3, giving a length of 2; text of nothing but whitespace gives an empty view.
std::string_view trim(std::string_view text) {
    constexpr std::string_view space = " \t\r\n\f\v";
    const auto first = text.find_first_not_of(space);
    if (first == std::string_view::npos) return {};
    const auto last = text.find_last_not_of(space);
    return text.substr(first, last - first + 1);
}

}  // namespace

std::string encode_to_child(const ToChild& message) {
    Json j = Json::object();
    std::visit(
        [&](const auto& m) {
            using M = std::decay_t<decltype(m)>;
            if constexpr (std::is_same_v<M, LoadMessage>) {
                j["op"] = "load";
                j["file"] = m.file;
                j["path"] = m.path;
                j["workers"] = m.workers;
                j["includeLocal"] = m.include_local;
                // An unset context size is written as an explicit null, which keeps it distinct
                // from the number 0 and leaves the key present.
                j["nCtx"] = m.n_ctx ? Json(*m.n_ctx) : Json(nullptr);
                if (!m.tokens.empty()) j["tokens"] = m.tokens;
            } else if constexpr (std::is_same_v<M, GenerateMessage>) {
                j["op"] = "generate";
                j["id"] = m.id;
                j["request"] = json::encode(m.request);
            } else if constexpr (std::is_same_v<M, CancelMessage>) {
                j["op"] = "cancel";
                j["id"] = m.id;
            } else {
                // This branch takes whatever the tests above did not match. A new alternative in
                // ToChild would compile and go out as a shutdown unless it gets its own branch
                // before this one.
                j["op"] = "shutdown";
            }
        },
        message);
    return dump(j);
}

std::string encode_from_child(const FromChild& message) {
    Json j = Json::object();
    std::visit(
        [&](const auto& m) {
            using M = std::decay_t<decltype(m)>;
            if constexpr (std::is_same_v<M, ReadyMessage>) {
                j["type"] = "ready";
                j["loadMs"] = m.load_ms;
                j["devices"] = m.devices;
            } else if constexpr (std::is_same_v<M, FailedMessage>) {
                j["type"] = "failed";
                j["message"] = m.message;
            } else {
                // Unlike the last branch of encode_to_child, this one reads members, so a new
                // alternative without id and event fails to compile here.
                j["type"] = "event";
                j["id"] = m.id;
                // to_json has to produce an object with its own "type" tag, since
                // decode_wire_event reads the nested value that way.
                j["event"] = m.event.to_json();
            }
        },
        message);
    return dump(j);
}

Result<ToChild> decode_to_child(std::string_view line) {
    constexpr std::string_view variants = "`load`, `generate`, `cancel`, `shutdown`";
    auto parsed = json::parse_strict(line);
    if (!parsed) return fail(std::move(parsed.error()));
    auto op = tag_of(*parsed, "op");
    if (!op) return fail(std::move(op.error()));
    if (*op == "load") {
        auto f = fields<LoadFields>(*parsed);
        if (!f) return fail(std::move(f.error()));
        // The message is filled by position, so these values must follow the order in which
        // LoadMessage declares its members. The two leading strings, file and path, could be
        // swapped without a compile error.
        return ToChild{LoadMessage{std::move(f->file), std::move(f->path), std::move(f->workers), f->include_local,
                                   f->n_ctx, std::move(f->tokens)}};
    }
    if (*op == "generate") {
        auto f = fields<GenerateFields>(*parsed);
        if (!f) return fail(std::move(f.error()));
        return ToChild{GenerateMessage{f->id, std::move(f->request)}};
    }
    if (*op == "cancel") {
        auto f = fields<IdFields>(*parsed);
        if (!f) return fail(std::move(f.error()));
        return ToChild{CancelMessage{f->id}};
    }
    // Shutdown carries no data, so the tag alone decides and other keys in the object are not
    // looked at.
    if (*op == "shutdown") return ToChild{ShutdownMessage{}};
    return fail(unknown_variant(*op, variants));
}

Result<FromChild> decode_from_child(std::string_view text) {
    constexpr std::string_view variants = "`ready`, `failed`, `event`";
    auto parsed = json::parse_strict(text);
    if (!parsed) return fail(std::move(parsed.error()));
    auto type = tag_of(*parsed, "type");
    if (!type) return fail(std::move(type.error()));
    if (*type == "ready") {
        auto f = fields<ReadyFields>(*parsed);
        if (!f) return fail(std::move(f.error()));
        return FromChild{ReadyMessage{f->load_ms, std::move(f->devices)}};
    }
    if (*type == "failed") {
        auto f = fields<MessageFields>(*parsed);
        if (!f) return fail(std::move(f.error()));
        return FromChild{FailedMessage{std::move(f->message)}};
    }
    if (*type == "event") {
        // The two keys are fetched by hand because the event's shape depends on its inner tag,
        // which a fixed field table cannot express. tag_of has already shown that this is an
        // object. With {"type":"event","id":7,"event":{"type":"token","text":"hi"}} the id decodes
        // to 7 and the inner object becomes a Token.
        auto id = parsed->find("id");
        auto event = parsed->find("event");
        if (id == parsed->end()) return fail("missing field `id`");
        if (event == parsed->end()) return fail("missing field `event`");
        auto n = json::decode<std::uint32_t>(*id);
        if (!n) return fail(std::move(n.error()));
        auto e = decode_wire_event(*event);
        if (!e) return fail(std::move(e.error()));
        return FromChild{EventMessage{*n, std::move(*e)}};
    }
    return fail(unknown_variant(*type, variants));
}

// Accepts a line with other text in front of the message: everything before the first brace is
// dropped, so `note {"type":"failed","message":"x"}` still decodes. A brace inside that leading
// text makes the decode start too early and yields nullopt. Lines without a message and malformed
// messages both give nullopt, so the caller cannot tell them apart.
std::optional<FromChild> parse_child_line(std::string_view line) {
    const auto brace = line.find('{');
    if (brace == std::string_view::npos) return std::nullopt;
    auto decoded = decode_from_child(trim(line.substr(brace)));
    if (!decoded) return std::nullopt;
    return std::move(*decoded);
}

// Narrows free text from the wire to the values the rest of the program handles. A finish of "eos"
// becomes "stop" and a stage of "warmup" becomes "prompt", while "length", "cancel", "queued" and
// "loading" are kept. Token and error events pass through untouched.
GenEvent gen_event_from_wire(WireEvent event) {
    if (auto* done = std::get_if<GenEvent::Done>(&event.value)) {
        if (done->finish != "length" && done->finish != "cancel") done->finish = "stop";
    } else if (auto* progress = std::get_if<GenEvent::Progress>(&event.value)) {
        if (progress->stage != "queued" && progress->stage != "loading") progress->stage = "prompt";
    }
    return event;
}

}  // namespace quill::local_ai::pool
