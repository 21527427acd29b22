// The path rule, the locale lookup and the quoting of the consent dialog.
#include <gtest/gtest.h>

#include <string>

#include "ai_read/ai_read_path.hpp"
#include "ai_read/consent_texts.hpp"

namespace quill::ai_read {
namespace {

std::string repeat(std::string_view piece, std::size_t n) {
    std::string out;
    for (std::size_t i = 0; i < n; ++i) out += piece;
    return out;
}

TEST(AiReadPath, ChecksInTheirOrder) {
    struct Case {
        std::string path;
        std::string expected;  // the trimmed path, or the message
    };
    // The limit counts characters, not bytes: "/" plus 1,023 times "é" is exactly 1,024 and
    // passes, while one more "é" makes 1,025 and is refused.
    const std::string long_ok = "/" + repeat("é", 1023);  // 1,024 characters, 2,047 bytes
    // The order shows where two rules apply: "\\server\x" is not a full path either, yet gets the
    // network message. Blanks are trimmed before the rules, so the same path after two spaces is
    // still caught, and a path of blanks alone counts as none.
    const Case cases[] = {
        {"  /home/ann/a.txt \t", "/home/ann/a.txt"},
        {"\u3000/home/ann/a.txt\u00a0", "/home/ann/a.txt"},  // Unicode white space too
        {"", "no path given"},
        {" \n\t ", "no path given"},
        {long_ok, long_ok},
        {long_ok + "é", "that path is too long"},
        {"\\\\server\\x", "only a file on this computer can be read"},
        {"  \\\\server\\x", "only a file on this computer can be read"},
        {"\\\\?\\UNC\\server\\x", "only a file on this computer can be read"},
        {"\\\\?\\unc\\server\\x", "only a file on this computer can be read"},
        {"\\\\?\\C:\\x", "give the file's full path"},
        {"C:\\x", "give the file's full path"},
        {"Documents/a.txt", "give the file's full path"},
        {"./a.txt", "give the file's full path"},
    };
    for (const auto& c : cases) {
        auto r = check_ai_read_path(c.path);
        // Path or message, whichever came back, is compared as one string.
        EXPECT_EQ(r ? *r : r.error(), c.expected) << c.path;
    }
    EXPECT_FALSE(is_network_path("\\\\?\\Unc\\server"));  // neither spelling: a verbatim local path
    EXPECT_FALSE(is_network_path("/\\\\server"));
}

TEST(ConsentTexts, LocaleKeysFallBackByTextToEnglish) {
    struct Case {
        std::optional<std::string> locale;
        std::string title;
    };
    const std::string en = "Let the AI read this file?";
    // Underscores become hyphens and blanks are trimmed; if the whole key is missing, the part
    // before the first hyphen is tried. So "de-AT" goes to "de", and "fr-CA" to "fr". What still
    // finds no key ends at English, as do an empty locale and none at all.
    const Case cases[] = {
        {"pt_BR", "Permitir que a IA leia este arquivo?"},
        {"pt-BR", "Permitir que a IA leia este arquivo?"},
        {"pt-br", en},  // keys compare exactly, and "pt" is no key
        {"de-AT", "KI diese Datei lesen lassen?"},
        {"fr-CA", "Laisser l'IA lire ce fichier ?"},
        {" fr ", "Laisser l'IA lire ce fichier ?"},
        {"zh_Hans_CN", en},  // "zh-Hans-CN", then "zh": neither is a key
        {"zh-Hant", "要允許 AI 讀取這個檔案嗎？"},
        {"", en},
        {"  ", en},
        {std::nullopt, en},
        {"xx", en},
    };
    for (const auto& c : cases) {
        const auto texts = consent_texts(c.locale ? std::optional<std::string_view>(*c.locale) : std::nullopt);
        EXPECT_EQ(texts.title, c.title) << (c.locale ? *c.locale : "(none)");
    }
    const auto de = consent_texts("de");
    // All four texts are compared, so a single text that fell back to English would show.
    EXPECT_EQ(de, (ConsentTexts{"KI diese Datei lesen lassen?",
                                "Die KI möchte diese Datei auf Ihrem Computer lesen und in Ihrem Projekt verwenden:",
                                "Erlauben", "Nicht erlauben"}));
}

TEST(ConsentTexts, TheBuiltInTableHoldsAllTwentyNineLocalesWhole) {
    const auto table = parse_consent_texts(built_in_consent_json());
    // An ASSERT, because the lookups with at() below would throw on a missing locale.
    ASSERT_EQ(table.size(), 29u);
    for (const auto& [locale, texts] : table) {
        // Four entries together with the four names below leave no room for a misspelt or extra
        // one.
        EXPECT_EQ(texts.size(), 4u) << locale;
        for (const char* name : {"title", "body", "allow", "deny"}) EXPECT_TRUE(texts.contains(name)) << locale;
    }
    EXPECT_EQ(table.at("ja").at("deny"), "許可しない");
    EXPECT_EQ(table.at("ar").at("allow"), "سماح");
}

TEST(ConsentTexts, EachTextIsLookedUpOnItsOwn) {
    // "de-AT" has only a title; its other texts come from "de", then "en",
    // then the built-in English.
    const auto table = parse_consent_texts(R"({"de-AT":{"title":"T-AT"},"de":{"body":"B-de"},
                                               "en":{"allow":"A-en"},"fr":"not an object"})");
    EXPECT_EQ(consent_texts(table, "de_AT"), (ConsentTexts{"T-AT", "B-de", "A-en", "Don't allow"}));
    // An entry that is not an object gives no texts. The "en" of this table has no title either,
    // so the built-in English one is used.
    EXPECT_EQ(consent_texts(table, "fr").title, "Let the AI read this file?");
    // Text that does not parse, or whose top level is not an object, gives an empty table instead
    // of a failure.
    EXPECT_TRUE(parse_consent_texts("not json").empty());
    EXPECT_TRUE(parse_consent_texts("[1,2]").empty());
}

TEST(QuotePathForDialog, EscapesWhatCouldDisguiseThePath) {
    struct Case {
        std::string path, shown;
    };
    const Case cases[] = {
        {"/home/ann/a.txt", "\"/home/ann/a.txt\""},
        {"/a\"b", "\"/a\\\"b\""},
        {"/a\tb", "\"/a\\u{0009}b\""},
        {"/a\nb", "\"/a\\u{000A}b\""},
        {"/a\x7f", "\"/a\\u{007F}\""},
        {"/a\u0085b", "\"/a\\u{0085}b\""},
        {"/a\u200bb", "\"/a\\u{200B}b\""},
        {"/evil\u202etxt.exe", "\"/evil\\u{202E}txt.exe\""},
        {"/a\u2066b", "\"/a\\u{2066}b\""},
        {"/\ufeffa", "\"/\\u{FEFF}a\""},
        {"/café/日本/\u00a0x", "\"/café/日本/\u00a0x\""},  // other non-ASCII kept
        {"/a\\b", "\"/a\\b\""},
        {std::string("/a\xff"), "\"/a\uFFFD\""},  // invalid UTF-8 shown as the replacement character
    };
    for (const auto& c : cases) EXPECT_EQ(quote_path_for_dialog(c.path), c.shown) << c.path;
}

}  // namespace
}  // namespace quill::ai_read
