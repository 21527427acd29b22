#include "core/strict_json.hpp"

#include <new>
#include <set>

namespace quill::json {

Result<Json> parse_strict(std::string_view text) {
    // One key set per open object; nlohmann reports depth with each event.
    std::vector<std::set<std::string>> open_objects;
    std::optional<std::string> duplicate;
    bool too_deep = false;

    // `depth` counts the arrays and objects around the one that starts. One
    // nested too deep is dropped (false) and the whole text refused below;
    // the parser itself keeps its levels on the heap.
    Json::parser_callback_t cb = [&](int depth, Json::parse_event_t event, Json& parsed) {
        switch (event) {
            case Json::parse_event_t::object_start:
                open_objects.emplace_back();
                if (static_cast<std::size_t>(depth) >= k_max_json_depth) too_deep = true;
                return !too_deep;
            case Json::parse_event_t::array_start:
                if (static_cast<std::size_t>(depth) >= k_max_json_depth) too_deep = true;
                return !too_deep;
            case Json::parse_event_t::object_end:
                if (!open_objects.empty()) open_objects.pop_back();
                break;
            case Json::parse_event_t::key:
                if (!open_objects.empty() && parsed.is_string()) {
                    auto key = parsed.get<std::string>();
                    if (!open_objects.back().insert(key).second && !duplicate) duplicate = key;
                }
                break;
            default:
                break;
        }
        return true;
    };

    // The callback parse reports malformed text as a discarded value; the
    // second parse names the fault. nlohmann throws more than parse_error
    // (out_of_range for a number beyond double's range, such as 1e400), so
    // every exception of the library ends here as this reader's message.
    try {
        Json value = Json::parse(text.begin(), text.end(), cb, /*allow_exceptions=*/false);
        if (too_deep) return fail("JSON nested deeper than " + std::to_string(k_max_json_depth) + " levels");
        if (value.is_discarded()) {
            auto ignored = Json::parse(text.begin(), text.end());
            (void)ignored;
            return fail("invalid JSON");
        }
        if (duplicate) return fail("duplicate key `" + *duplicate + "`");
        return value;
    } catch (const Json::exception& e) {
        return fail(e.what());
    } catch (const std::bad_alloc&) {
        return fail("out of memory reading JSON");
    }
}

std::string describe_found(const Json& v) {
    switch (v.type()) {
        case Json::value_t::null: return "null";
        case Json::value_t::boolean: return std::string("boolean `") + (v.get<bool>() ? "true" : "false") + "`";
        case Json::value_t::string: return "string " + v.dump();
        case Json::value_t::number_unsigned: return "integer `" + std::to_string(v.get<std::uint64_t>()) + "`";
        case Json::value_t::number_integer: return "integer `" + std::to_string(v.get<std::int64_t>()) + "`";
        case Json::value_t::number_float: return "floating point `" + v.dump() + "`";
        case Json::value_t::array: return "sequence";
        case Json::value_t::object: return "map";
        case Json::value_t::binary: return "byte array";
        case Json::value_t::discarded: return "discarded value";
    }
    return "value";
}

std::string invalid_type(const Json& value, std::string_view expected) {
    return "invalid type: " + describe_found(value) + ", expected " + std::string(expected);
}

}  // namespace quill::json
