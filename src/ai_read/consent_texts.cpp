/*
 * Chooses the four texts of the consent dialog from a table parsed out of embedded JSON.
 * consent_texts turns the locale into an ordered list of keys, and each text is looked up along
 * that list separately. The English texts in the code stand behind the table, so an empty or
 * unparsable table still gives a complete dialog.
 */
#include "ai_read/consent_texts.hpp"

#include <nlohmann/json.hpp>

#include <vector>

#include "core/utf8.hpp"
#include "local_server/text.hpp"

namespace quill::ai_read {

// Built from consent_texts.json (CMake, quill_embed_text).
extern const std::string_view k_consent_texts_json;

namespace {

const ConsentTexts& english_defaults() {
    static const ConsentTexts texts{
        "Let the AI read this file?",
        "The AI asked to read this file on your computer and use it in your project:",
        "Allow",
        "Don't allow",
    };
    return texts;
}

const ConsentTable& built_in_table() {
    static const ConsentTable table = parse_consent_texts(k_consent_texts_json);
    return table;
}

}  // namespace

std::string_view built_in_consent_json() { return k_consent_texts_json; }

ConsentTable parse_consent_texts(std::string_view json_text) {
    ConsentTable table;
    // With exceptions off, malformed text gives a discarded value, which is not an object, so the
    // next test covers it too.
    const auto doc = nlohmann::json::parse(json_text, nullptr, /*allow_exceptions=*/false);
    if (!doc.is_object()) return table;
    for (const auto& [locale, entry] : doc.items()) {
        if (!entry.is_object()) continue;
        auto& texts = table[locale];
        for (const auto& [name, value] : entry.items())
            if (value.is_string()) texts.emplace(name, value.get<std::string>());
    }
    return table;
}

ConsentTexts consent_texts(std::optional<std::string_view> locale) { return consent_texts(built_in_table(), locale); }

ConsentTexts consent_texts(const ConsentTable& table, std::optional<std::string_view> locale) {
    std::vector<std::string> keys;
    if (locale) {
        std::string key(trim_unicode_white_space(*locale));
        if (!key.empty()) {
            for (char& c : key)
                if (c == '_') c = '-';
            // "pt_BR" gives the keys pt-BR, pt, en. "zh_Hans_CN" gives zh-Hans-CN, zh, en; the
            // middle form zh-Hans is not tried.
            const auto dash = key.find('-');
            keys.push_back(key);
            if (dash != std::string::npos) keys.push_back(key.substr(0, dash));
        }
    }
    keys.emplace_back("en");

    // A locale that lacks one text does not end the search: if "de" has only a title, the body
    // comes from "en". An empty string counts as found.
    const auto pick = [&](std::string_view name, const std::string& fallback) -> std::string {
        for (const auto& key : keys) {
            auto entry = table.find(key);
            if (entry == table.end()) continue;
            auto text = entry->second.find(name);
            if (text != entry->second.end()) return text->second;
        }
        return fallback;
    };
    const ConsentTexts& en = english_defaults();
    return {pick("title", en.title), pick("body", en.body), pick("allow", en.allow), pick("deny", en.deny)};
}

}  // namespace quill::ai_read
