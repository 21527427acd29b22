// The consent dialog's texts in the page's language, from the table of 29
// locales built into the program (consent_texts.json beside the sources:
// locale key -> {"title", "body", "allow", "deny"}).
//
// Thread-safe; the built-in table is parsed once, on first use.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace quill::ai_read {

struct ConsentTexts {
    std::string title;
    std::string body;
    std::string allow;
    std::string deny;
    bool operator==(const ConsentTexts&) const = default;
};

// Locale key -> text name ("title", ...) -> text. Entries that are not
// objects of strings supply nothing; text that is no JSON object gives an
// empty table.
using ConsentTable = std::map<std::string, std::map<std::string, std::string, std::less<>>, std::less<>>;
ConsentTable parse_consent_texts(std::string_view json_text);

// The built-in table's JSON text.
std::string_view built_in_consent_json();

// Each text from the first of these keys that has it: the trimmed locale
// with "_" turned into "-", the part of that before its first "-", "en";
// else the English default. Keys compare exactly, case included, so
// "pt_BR" and "pt-BR" find Brazilian Portuguese, "de-AT" German, and
// "pt-br" or "zh_Hans_CN" English.
ConsentTexts consent_texts(std::optional<std::string_view> locale);
ConsentTexts consent_texts(const ConsentTable& table, std::optional<std::string_view> locale);

}  // namespace quill::ai_read
