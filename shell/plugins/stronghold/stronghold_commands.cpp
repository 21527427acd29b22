/*
 * Turns JSON calls into VaultStore calls and the outcomes back into JSON. A call is looked up by
 * name in a constant table; its handler decodes the arguments through Args, runs one vault method
 * and converts the outcome to null or to an array of byte values. Decoding stops at the first bad
 * argument, so the vault is not touched until all of them have decoded. The handlers keep no state
 * of their own.
 */
#include "stronghold/stronghold_commands.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "core/ipc_args.hpp"

namespace shell::stronghold {

namespace {

using quill::json::Json;

struct Lifetime {
    std::uint64_t secs = 0;
    std::uint32_t nanos = 0;
    static constexpr std::string_view json_name = "Duration";
    static constexpr auto json_fields =
        std::make_tuple(quill::json::field("secs", &Lifetime::secs), quill::json::field("nanos", &Lifetime::nanos));
};

// Decodes one argument with the dispatcher's texts.
class Args {
public:
    // Keeps a view and a reference rather than copies, so an Args must not outlive the command
    // name or the JSON it was built from.
    Args(std::string_view command, const Json& args) : command_(command), args_(args) {}

    // For an optional T, an absent or null member gives an empty T; for other types both count as
    // missing. Anything else goes to the decoder, whose error is wrapped with the command and key.
    template <class T>
    quill::Result<T> get(std::string_view key) const {
        const Json* member = find(key);
        if (!member || (member->is_null() && !quill::json::is_optional_v<T>)) {
            if constexpr (quill::json::is_optional_v<T>) return T{};
            return missing(key);
        }
        auto decoded = quill::json::decode<T>(*member);
        if (!decoded) return quill::fail(quill::invalid_args(command_, key, decoded.error()));
        return decoded;
    }

    // A string, or an array of byte values, as bytes.
    quill::Result<std::string> bytes(std::string_view key) const {
        const Json* member = find(key);
        if (!member || member->is_null()) return missing(key);
        // A string gives its raw bytes, so "hi" and [104, 105] name the same client or record.
        if (member->is_string()) return member->get<std::string>();
        auto decoded = quill::json::decode<std::vector<std::uint8_t>>(*member);
        // For an array, the decoder's own error tells what is wrong inside it; for other types the
        // text says that bytes were expected, since a string would have been accepted too.
        if (!decoded)
            return quill::fail(quill::invalid_args(
                command_, key, member->is_array() ? decoded.error() : quill::json::invalid_type(*member, "bytes")));
        return std::string(decoded->begin(), decoded->end());
    }

private:
    const Json* find(std::string_view key) const {
        // Arguments that are not an object have no members, so a required key is then reported as
        // missing.
        if (!args_.is_object()) return nullptr;
        auto it = args_.find(std::string(key));
        return it == args_.end() ? nullptr : &*it;
    }
    std::unexpected<std::string> missing(std::string_view key) const {
        return quill::fail(quill::invalid_args(
            command_, key, "command " + std::string(command_) + " missing required key " + std::string(key)));
    }

    std::string_view command_;
    const Json& args_;
};

// Keeps "no record" apart from "empty record": none becomes null, while a record of zero bytes
// becomes [].
Json bytes_json(const std::optional<std::vector<std::uint8_t>>& bytes) {
    if (!bytes) return nullptr;
    Json out = Json::array();
    for (auto b : *bytes) out.push_back(b);
    return out;
}

PluginReply status_reply(quill::Status status) {
    if (!status) return quill::fail(std::move(status.error()));
    return Json(nullptr);
}

// Declares `var` as the whole Result and returns its error from the enclosing function; later code
// reads the value as `*var`. It expands to two statements, so it cannot be the unbraced body of an
// `if`.
#define TRY_ARG(var, expr)                                   \
    auto var = (expr);                                       \
    if (!var) return quill::fail(std::move(var.error()))

PluginReply initialize(VaultStore& vault, const Json& json) {
    Args args("initialize", json);
    TRY_ARG(path, args.get<std::string>("snapshotPath"));
    TRY_ARG(password, args.get<std::string>("password"));
    return status_reply(vault.initialize(*path, *password));
}

PluginReply create_client(VaultStore& vault, const Json& json) {
    Args args("create_client", json);
    TRY_ARG(path, args.get<std::string>("snapshotPath"));
    TRY_ARG(client, args.bytes("client"));
    return status_reply(vault.create_client(*path, *client));
}

PluginReply load_client(VaultStore& vault, const Json& json) {
    Args args("load_client", json);
    TRY_ARG(path, args.get<std::string>("snapshotPath"));
    TRY_ARG(client, args.bytes("client"));
    return status_reply(vault.load_client(*path, *client));
}

// The arguments every record command starts with.
struct RecordAt {
    std::string path, client, key;
};

// The returned strings own their bytes, so callers may pass a temporary Args that is gone once
// this returns.
quill::Result<RecordAt> record_at(const Args& args) {
    TRY_ARG(path, args.get<std::string>("snapshotPath"));
    TRY_ARG(client, args.bytes("client"));
    TRY_ARG(key, args.bytes("key"));
    return RecordAt{std::move(*path), std::move(*client), std::move(*key)};
}

PluginReply get_store_record(VaultStore& vault, const Json& json) {
    TRY_ARG(at, record_at(Args("get_store_record", json)));
    TRY_ARG(value, vault.get_record(at->path, at->client, at->key));
    return bytes_json(*value);
}

PluginReply save_store_record(VaultStore& vault, const Json& json) {
    Args args("save_store_record", json);
    TRY_ARG(at, record_at(args));
    TRY_ARG(value, args.get<std::vector<std::uint8_t>>("value"));
    TRY_ARG(lifetime, args.get<std::optional<Lifetime>>("lifetime"));
    // Stays empty when `lifetime` is absent or null, which stores a record without expiry.
    // Otherwise it is in whole milliseconds with the remainder dropped: 2 secs and 500,000,000
    // nanos give 2500, and 999,999 nanos alone give 0.
    std::optional<std::uint64_t> lifetime_ms;
    if (*lifetime) {
        constexpr auto max = std::numeric_limits<std::uint64_t>::max();
        const std::uint64_t secs = (*lifetime)->secs;
        lifetime_ms = secs > max / 1000 ? max : secs * 1000 + (*lifetime)->nanos / 1'000'000;
    }
    auto status = vault.save_record(at->path, at->client, at->key, *value, lifetime_ms);
    // Must come after save_record, which reads the bytes through a span over this same vector.
    std::fill(value->begin(), value->end(), std::uint8_t{0});
    return status_reply(std::move(status));
}

PluginReply remove_store_record(VaultStore& vault, const Json& json) {
    TRY_ARG(at, record_at(Args("remove_store_record", json)));
    TRY_ARG(value, vault.remove_record(at->path, at->client, at->key));
    return bytes_json(*value);
}

PluginReply save(VaultStore& vault, const Json& json) {
    Args args("save", json);
    TRY_ARG(path, args.get<std::string>("snapshotPath"));
    return status_reply(vault.save(*path));
}

#undef TRY_ARG

constexpr std::array<PluginCommand, 7> k_commands{{
    {"create_client", create_client},
    {"get_store_record", get_store_record},
    {"initialize", initialize},
    {"load_client", load_client},
    {"remove_store_record", remove_store_record},
    {"save", save},
    {"save_store_record", save_store_record},
}};

}  // namespace

std::span<const PluginCommand> plugin_commands() { return k_commands; }

// A linear scan, so lookup does not depend on the table's order. The pointer refers to the
// constant table and stays valid for the whole run.
const PluginCommand* find_plugin_command(std::string_view name) {
    for (const auto& c : k_commands)
        if (c.name == name) return &c;
    return nullptr;
}

}  // namespace shell::stronghold
