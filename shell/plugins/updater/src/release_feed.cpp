/*
 * Turns the feed's JSON text into a ReleaseRecord for one target. The version and the optional
 * texts are read first, then the target's entry under `platforms`; the first member that does not
 * fit ends the parsing with an error naming it. A returned record therefore has a parsed version,
 * an https URL and a non-empty signature text, though that text is not yet parsed as a signature.
 */
#include "shell/plugins/updater/release_feed.hpp"

#include "shell/plugins/updater/version_order.hpp"

namespace shell::plugins {
namespace {

using quill::json::Json;

// Three outcomes: an error for a value of the wrong type, an empty optional when the member is
// missing or null, and otherwise the text, which may be empty.
quill::Result<std::optional<std::string>> optional_text(const Json& record, const char* key) {
    auto it = record.find(key);
    if (it == record.end() || it->is_null()) return std::optional<std::string>();
    if (!it->is_string()) return quill::fail(std::string("the release record's `") + key + "` is not a text");
    return std::optional<std::string>(it->get<std::string>());
}

// The required form of optional_text: missing, null and empty all fail. `where` only completes the
// message, as in "the release record has no `url` for linux-x86_64".
quill::Result<std::string> text(const Json& record, const char* key, std::string_view where) {
    auto value = optional_text(record, key);
    if (!value) return quill::fail(value.error());
    if (!*value || (*value)->empty())
        return quill::fail("the release record has no `" + std::string(key) + "`" + std::string(where));
    return std::move(**value);
}

}  // namespace

// Chosen when the program is compiled, not from the running machine. The name must match a key
// under the feed's `platforms` exactly.
std::string_view release_target() {
#if defined(__x86_64__)
    return "linux-x86_64";
#elif defined(__aarch64__)
    return "linux-aarch64";
#elif defined(__i386__)
    return "linux-i686";
#elif defined(__arm__)
    return "linux-armv7";
#else
    return "linux-unknown";
#endif
}

quill::Result<quill::net::Url> parse_https_url(std::string_view text, std::string_view what) {
    auto url = quill::net::parse_url(text);
    if (!url) return quill::fail(std::string(what) + " is not a URL: " + std::string(text));
    if (url->scheme != "https") return quill::fail(std::string(what) + " must be an https URL: " + std::string(text));
    return url;
}

quill::Result<ReleaseRecord> parse_release_record(std::string_view body, std::string_view target) {
    auto parsed = quill::json::parse_strict(body);
    if (!parsed) return quill::fail("the release feed is not JSON: " + parsed.error());
    if (!parsed->is_object()) return quill::fail("the release feed is not a JSON object");
    const Json& record = *parsed;
    ReleaseRecord out;
    auto version = text(record, "version", "");
    if (!version) return quill::fail(version.error());
    // A view into `version`, which has to stay alive and unchanged until the text is copied.
    // "v1.2.0" is stored as "1.2.0".
    std::string_view v = *version;
    if (v.starts_with('v')) v.remove_prefix(1);
    auto semver = parse_version(v);
    if (!semver) return quill::fail("the release record's version: " + semver.error());
    out.version_text = std::string(v);
    out.version = std::move(*semver);
    auto notes = optional_text(record, "notes");
    if (!notes) return quill::fail(notes.error());
    auto date = optional_text(record, "pub_date");
    if (!date) return quill::fail(date.error());
    out.notes = std::move(*notes);
    out.pub_date = std::move(*date);

    auto platforms = record.find("platforms");
    if (platforms == record.end() || !platforms->is_object())
        return quill::fail("the release record has no `platforms` object");
    auto platform = platforms->find(std::string(target));
    if (platform == platforms->end() || !platform->is_object())
        return quill::fail("the release has no package for " + std::string(target));
    const std::string where = " for " + std::string(target);
    auto url = text(*platform, "url", where);
    if (!url) return quill::fail(url.error());
    auto https = parse_https_url(*url, "the package URL");
    if (!https) return quill::fail(https.error());
    out.url = std::move(*https);
    auto signature = text(*platform, "signature", where);
    if (!signature) return quill::fail(signature.error());
    out.signature = std::move(*signature);
    // The whole record is kept, with the other platforms and any members not read here.
    out.raw = record;
    return out;
}

}  // namespace shell::plugins
