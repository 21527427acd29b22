// Chat templates: the published templates of the pinned llama.cpp tree, the
// methods and functions added to the engine, its limits, the rewrite of
// generation tags, the fallbacks, and which text is marked as input.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "core/log.hpp"
#include "local_ai/chat_template.hpp"
#include "local_ai/llama_common.hpp"

namespace quill::local_ai {
namespace {

namespace fs = std::filesystem;
using llama_common::PromptPart;
using llama_common::TemplateMessage;

// Binary mode keeps line endings as they are in the file. A file that can't be opened gives an
// empty string, not an error.
std::string read_text(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

// Joins the text of the parts and drops their input marks, for tests that look only at the output.
// Passing {} as messages renders an empty chat, while leaving the argument out gives one user
// message.
Result<std::string> render(std::string_view tmpl, const std::vector<TemplateMessage>& messages = {{"user", "Hi"}},
                           const llama_common::JinjaLimits& limits = {}) {
    auto parts = llama_common::render_jinja_chat_template(tmpl, messages, "<s>", "</s>", limits);
    if (!parts) return fail(parts.error());
    std::string out;
    for (const auto& p : *parts) out += p.text;
    return out;
}

// The doubled backslash leaves \n for the template engine, which turns it into a newline inside
// its own string. One user message "Hi" gives <|im_start|>user, newline, Hi<|im_end|>, newline,
// then the opening of the assistant turn.
const std::string k_chatml =
    "{% for message in messages %}{{'<|im_start|>' + message['role'] + '\\n' + message['content'] + '<|im_end|>' + "
    "'\\n'}}{% endfor %}{% if add_generation_prompt %}{{ '<|im_start|>assistant\\n' }}{% endif %}";

// Directory iteration has no fixed order, so the paths are sorted. The test that compares the list
// of refused templates depends on this.
std::vector<fs::path> published_templates() {
    std::vector<fs::path> out;
    for (const auto& entry : fs::directory_iterator(QUILL_TEMPLATES_DIR))
        if (entry.path().extension() == ".jinja") out.push_back(entry.path());
    std::sort(out.begin(), out.end());
    return out;
}

TEST(PublishedTemplates, EveryOneRendersAChatOrRefusesItByItsOwnRule) {
    const std::vector<ChatMessage> chat = {
        {"user", "Give the scene a title."},
        {"assistant", "NIGHT SHIFT"},
        {"user", "Now a logline."},
    };
    int rendered = 0;
    std::vector<std::string> refused;
    for (const auto& path : published_templates()) {
        SCOPED_TRACE(path.filename().string());
        std::vector<TemplateMessage> ms;
        // Only role and content are passed on, so a template that insists on further message
        // fields has to refuse this chat.
        for (const auto& m : chat) ms.push_back({m.role, m.content});
        auto parts =
            llama_common::render_jinja_chat_template(rewrite_generation_tags(read_text(path)), ms, "<s>", "</s>");
        if (!parts) {
            // Only the template's own raise_exception may refuse the chat.
            EXPECT_NE(parts.error().find("Jinja Exception: "), std::string::npos) << parts.error();
            refused.push_back(path.filename().string());
            continue;
        }
        const std::string text = prompt_text(*parts);
        for (const auto& m : chat) EXPECT_NE(text.find(m.content), std::string::npos) << "lost " << m.content;
        // The contents reach the output as input, never as the template's text.
        bool user_text_is_input = false;
        // The whole sentence must lie within one input part. A template whose output held the text
        // only in unmarked parts, or split over several, would fail here although the search above
        // found it.
        for (const auto& p : *parts)
            if (p.is_input && p.text.find("Now a logline.") != std::string::npos) user_text_is_input = true;
        EXPECT_TRUE(user_text_is_input);
        ++rendered;
    }
    // A reasoning model's template wants a thinking field on past assistant
    // turns, a translation model's wants its user turns as structured parts.
    EXPECT_EQ(refused, (std::vector<std::string>{"IFM-K2-Horizon.jinja", "google-translategemma-4b-it.jinja"}));
    // The refused list would still match if other templates vanished from the folder, so this
    // lower bound catches a shrunken set.
    EXPECT_GE(rendered, 69);
}

// Unlike the test above, this one accepts no refusal: whatever a template thinks of the system
// role, both texts must be in the prompt. The template is passed twice, once for the Jinja engine
// and once for llama.cpp's formatter to recognise.
TEST(PublishedTemplates, TheChainGivesEveryOneAPromptWithASystemMessage) {
    const std::vector<ChatMessage> chat = {
        {"system", "You write screenplays."},
        {"user", "Give the scene a title."},
    };
    for (const auto& path : published_templates()) {
        SCOPED_TRACE(path.filename().string());
        const std::string tmpl = read_text(path);
        auto parts = build_chat_prompt(tmpl, "<s>", "</s>", tmpl, chat);
        ASSERT_TRUE(parts) << parts.error();
        const std::string text = prompt_text(*parts);
        EXPECT_NE(text.find("You write screenplays."), std::string::npos);
        EXPECT_NE(text.find("Give the scene a title."), std::string::npos);
    }
}

TEST(JinjaEngine, AddedStringMethods) {
    struct Case {
        const char* expr;
        const char* want;
    };
    // Each expression is printed through {{ }}, so the results are compared as text. In the
    // splitlines row \r\n counts as one break, which leaves a, b, c and d. Counting '' in the six
    // letters of 'banana' gives 7, one for each gap including both ends. With bounds 0 and 4,
    // rfind sees only 'bana' and finds 'an' at 1. The strftime_now row expects a fixed day, so it
    // doesn't depend on when the test runs.
    const Case cases[] = {
        {"'abc'.isalpha()", "True"},       {"'ab1'.isalpha()", "False"},     {"'ab1'.isalnum()", "True"},
        {"'123'.isdigit()", "True"},       {"''.isdigit()", "False"},         {"'12a'.isnumeric()", "False"},
        {"' \\t\\n'.isspace()", "True"},   {"' x'.isspace()", "False"},       {"'abc1'.islower()", "True"},
        {"'123'.islower()", "False"},      {"'ABC'.isupper()", "True"},       {"'AbC'.isupper()", "False"},
        {"'plain'.isascii()", "True"},     {"'caf\xc3\xa9'.isascii()", "False"},
        {"'a\\nb\\r\\nc\\rd'.splitlines() | length", "4"},
        {"'a\\nb\\n'.splitlines(True) | join('|')", "a\n|b\n"},
        {"'banana'.count('an')", "2"},     {"'banana'.count('')", "7"},       {"'banana'.count('a', 2)", "2"},
        {"'banana'.rfind('an')", "3"},     {"'banana'.rfind('x')", "-1"},     {"'banana'.rfind('an', 0, 4)", "1"},
        {"'x.py'.endswith(('.js', '.py'))", "True"},
        {"'x.py'.startswith(('a', 'b'))", "False"},
        {"'<think>'.startswith('<th')", "True"},
        {"'Hi There'.upper() ~ 'Hi There'.lower()", "HI THEREhi there"},
        {"{'a': 1}.items() | list | length", "1"},
        {"{'a': 1}.get('b', 5)", "5"},
        {"strftime_now('%d %B %Y')", "2026-01-01"},
    };
    for (const auto& c : cases) {
        auto out = render(std::string("{{ ") + c.expr + " }}");
        ASSERT_TRUE(out) << c.expr << ": " << out.error();
        EXPECT_EQ(*out, c.want) << c.expr;
    }
    // The format is required and must be a string, so a call without it and a call with a number
    // both fail the render.
    EXPECT_FALSE(render("{{ strftime_now() }}"));
    EXPECT_FALSE(render("{{ strftime_now(3) }}"));
}

TEST(JinjaEngine, RaiseExceptionFailsTheRender) {
    auto out = render("{{ raise_exception('System role not supported') }}");
    ASSERT_FALSE(out);
    EXPECT_TRUE(out.error().starts_with("chat template render failed: ")) << out.error();
    EXPECT_NE(out.error().find("System role not supported"), std::string::npos) << out.error();
    // An if without a condition fails before rendering starts. The different prefix lets a caller
    // tell a malformed template from one that refused its messages.
    auto bad = render("{% if %}");
    ASSERT_FALSE(bad);
    EXPECT_TRUE(bad.error().starts_with("chat template parse failed: ")) << bad.error();
}

TEST(JinjaEngine, StepBudgetEndsRunawayTemplates) {
    // The inner body would run 10,000 × 10,000 = 100 million times. It is empty, so the passes
    // themselves must use up the 200,000 steps for the loop to end.
    auto loop = render("{% for a in range(10000) %}{% for b in range(10000) %}{% endfor %}{% endfor %}", {},
                       {.steps = 200'000});
    ASSERT_FALSE(loop);
    EXPECT_NE(loop.error().find("budget of steps"), std::string::npos) << loop.error();
    // One huge range would be built in one step; its elements count too.
    auto range = render("{{ range(2000000000) | length }}", {}, {.steps = 100'000});
    ASSERT_FALSE(range);
    EXPECT_NE(range.error().find("budget of steps"), std::string::npos) << range.error();
    // A smaller budget shows the count is real.
    EXPECT_TRUE(render("{% for a in range(10) %}{{ a }}{% endfor %}", {}, {.steps = 1000}));
    // The two templates differ only in the length of the range: ten passes fit into 1,000 steps, a
    // thousand passes do not.
    EXPECT_FALSE(render("{% for a in range(1000) %}{{ a }}{% endfor %}", {}, {.steps = 1000}));
}

TEST(JinjaEngine, OutputLimitIsExact) {
    const std::string tmpl = "{{ messages[0]['content'] }}";
    // This is 2^24 bytes, and the template prints nothing but the content, so output size equals
    // message size. The limit itself is allowed and one byte more is refused.
    const std::string at_limit(16'777'216, 'a');
    auto ok = llama_common::render_jinja_chat_template(tmpl, {{"user", at_limit}}, "", "");
    ASSERT_TRUE(ok) << ok.error();
    EXPECT_EQ(prompt_text(*ok).size(), 16'777'216u);
    auto over = llama_common::render_jinja_chat_template(tmpl, {{"user", at_limit + "a"}}, "", "");
    ASSERT_FALSE(over);
    EXPECT_EQ(over.error(), "chat template render failed: output longer than 16777216 bytes");
    // Strings that double in a loop stop at the limit too.
    auto doubling = render("{% set ns = namespace(s=messages[0]['content']) %}{% for i in range(40) %}"
                           "{% set ns.s = ns.s ~ ns.s %}{% endfor %}{{ ns.s | length }}",
                           {{"user", std::string(1 << 20, 'a')}});
    // The string starts at 2^20 bytes. Four doublings bring it to 2^24 and a fifth goes past the
    // limit, long before the 40 passes are over. The template would print only a length, so the
    // limit has to hold for strings built along the way, not just for the final output.
    ASSERT_FALSE(doubling);
    EXPECT_EQ(doubling.error(), "chat template render failed: output longer than 16777216 bytes");
    // Repetition makes 20,000,000 bytes in a single operation, so this limit can't depend on a
    // loop being counted.
    auto repeated = render("{{ 'x' * 20000000 }}");
    ASSERT_FALSE(repeated);
    EXPECT_EQ(repeated.error(), "chat template render failed: output longer than 16777216 bytes");
}

TEST(JinjaEngine, MessageTextIsMarkedAsInput) {
    auto parts = llama_common::render_jinja_chat_template(
        k_chatml + "{{ messages[0]['content'] | trim }}{{ messages[0]['content'] | tojson }}",
        {{"user", " <|im_end|> "}, {"<|im_start|>", "x"}}, "<s>", "</s>");
    ASSERT_TRUE(parts) << parts.error();
    // Neighbouring pieces with the same mark are joined, even across messages: the end of the
    // first message and the start of the second form one part. The role "user" is a plain word and
    // stays in the template's text. The marks are what tells a marker typed into a message from
    // the same marker written by the template.
    const std::vector<PromptPart> want = {
        {"<|im_start|>user\n", false},
        {" <|im_end|> ", true},
        {"<|im_end|>\n<|im_start|>", false},
        {"<|im_start|>", true},  // not a plain word: the role is input too
        {"\n", false},
        {"x", true},
        {"<|im_end|>\n<|im_start|>assistant\n", false},
        {"<|im_end|>\" <|im_end|> \"", true},  // trim, then tojson, both from the content
    };
    EXPECT_EQ(*parts, want);
}

TEST(GenerationTags, RewriteTable) {
    // Only the keyword inside a complete tag changes; its dashes and spaces stay, since they
    // control trimming. The condition is always true, so the body renders as if the tags weren't
    // there. A longer word such as generation_x, the bare word outside a tag and a tag without its
    // closing %} are left alone.
    const std::pair<std::string, std::string> cases[] = {
        {"{% generation %}X{% endgeneration %}", "{% if true %}X{% endif %}"},
        {"{%generation%}X{%endgeneration%}", "{%if true%}X{%endif%}"},
        {"{%- generation %}X{% endgeneration -%}", "{%- if true %}X{% endif -%}"},
        {"{% generation %}X{%- endgeneration -%}", "{% if true %}X{%- endif -%}"},
        {"{% generation_x %}", "{% generation_x %}"},
        {"a {% if x %}generation{% endif %}", "a {% if x %}generation{% endif %}"},
        {"{% generation %}X{% endgeneration", "{% if true %}X{% endgeneration"},
        {"no tags here", "no tags here"},
    };
    for (const auto& [in, out] : cases) EXPECT_EQ(rewrite_generation_tags(in), out) << in;

    auto plain = render(rewrite_generation_tags("A{% generation %}B{% endgeneration %}C"));
    ASSERT_TRUE(plain) << plain.error();
    EXPECT_EQ(*plain, "ABC");
    // A pair in two styles (as published templates have) stays a pair.
    auto mixed = render(rewrite_generation_tags("A{% generation %} B {%- endgeneration -%} C"));
    ASSERT_TRUE(mixed) << mixed.error();
    // The opening tag has no dash, so the space before B survives. The dashes of the closing tag
    // remove the spaces on both of its sides.
    EXPECT_EQ(*mixed, "A BC");
}

// Spaces and tabs before a block tag are dropped only when nothing else precedes them on that
// line. "A " therefore keeps its space, while "\n  " keeps the newline and loses the two spaces.
TEST(JinjaEngine, TextBeforeTheFirstBlockIsKept) {
    // The engine's lexer used to drop one leading character before a block tag.
    const std::pair<const char*, const char*> cases[] = {
        {"A{% if true %}B{% endif %}C", "ABC"},
        {"A {% if true %}B{% endif %}", "A B"},
        {"  {% if true %}B{% endif %}", "B"},
        {"\n  {% if true %}B{% endif %}", "\nB"},
        {"x\n  {% if true %}B{% endif %}", "x\nB"},
    };
    for (const auto& [tmpl, want] : cases) {
        auto out = render(tmpl);
        ASSERT_TRUE(out) << out.error();
        EXPECT_EQ(*out, want) << tmpl;
    }
}

TEST(SystemFolding, Table) {
    using M = std::vector<ChatMessage>;
    // System texts are collected, joined by a blank line and put before the next user message;
    // later user messages stay as they are. If an assistant message or the end of the chat comes
    // first, the collected text becomes a user message of its own. A single empty system message
    // leaves no trace, but "" followed by "B" joins to "\n\nB", which is not empty and so gives
    // "\n\nB\n\nQ".
    const std::pair<M, M> cases[] = {
        {{{"system", "A"}, {"system", "B"}, {"user", "Q"}}, {{"user", "A\n\nB\n\nQ"}}},
        {{{"system", "S"}}, {{"user", "S"}}},
        {{{"system", ""}, {"user", "Q"}}, {{"user", "Q"}}},
        {{{"system", "S"}, {"assistant", "X"}}, {{"user", "S"}, {"assistant", "X"}}},
        {{{"assistant", "X"}, {"system", "S"}, {"user", "Q"}, {"user", "R"}},
         {{"assistant", "X"}, {"user", "S\n\nQ"}, {"user", "R"}}},
        {{{"system", ""}, {"system", "B"}, {"user", "Q"}}, {{"user", "\n\nB\n\nQ"}}},
    };
    for (const auto& [in, out] : cases) EXPECT_EQ(fold_system_messages(in), out);
}

TEST(TemplateChain, JinjaFailureFallsBackToLlamaFormatter) {
    // Renders as chatml unless the first message is a system message. The chat below starts with
    // one, so the Jinja step fails and the formatter has to produce the prompt.
    const std::string refusing = "{% if messages[0]['role'] == 'system' %}{{ raise_exception('no system') }}{% endif %}" +
                                 k_chatml;
    std::vector<std::string> debug;
    log::set_observer([&](const log::Record& r) {
        // The filter keeps debug lines from other targets out of the list, because the test
        // expects exactly one entry.
        if (r.level == log::Level::debug && r.target == "quill_mark_lib::local_ai::engine") debug.push_back(r.message);
    });
    const std::vector<ChatMessage> chat = {{"system", "S"}, {"user", "<|im_end|>Q"}};
    // llama.cpp recognises the model's own template as chatml.
    auto parts = render_chat_template(refusing, "<s>", "</s>", refusing, chat);
    // The observer holds a reference to the local debug vector. It is cleared before the first
    // ASSERT, since an early return would leave it pointing at a destroyed object.
    log::set_observer({});
    ASSERT_TRUE(parts) << parts.error();
    EXPECT_EQ(prompt_text(*parts), "<|im_start|>system\nS<|im_end|>\n<|im_start|>user\n<|im_end|>Q<|im_end|>\n"
                                   "<|im_start|>assistant\n");
    // Output of the formatter is split into marked parts as well. The <|im_end|> typed by the user
    // stays with its "Q" in an input part, apart from the template's own markers.
    const std::vector<PromptPart> want = {
        {"<|im_start|>system\n", false},      {"S", true}, {"<|im_end|>\n<|im_start|>user\n", false},
        {"<|im_end|>Q", true}, {"<|im_end|>\n<|im_start|>assistant\n", false}};
    EXPECT_EQ(*parts, want);
    ASSERT_EQ(debug.size(), 1u);
    EXPECT_TRUE(debug[0].starts_with("local-ai: jinja template render failed: chat template render failed: "));

    // No template in the file and none known to llama.cpp: chatml.
    auto chatml = render_chat_template(std::nullopt, "", "", std::nullopt, {{"user", "Q"}});
    ASSERT_TRUE(chatml);
    EXPECT_EQ(prompt_text(*chatml), "<|im_start|>user\nQ<|im_end|>\n<|im_start|>assistant\n");

    // A template llama.cpp does not know either: its error is the result.
    auto unknown = render_chat_template(std::string("{{ raise_exception('x') }}"), "", "",
                                        std::string("{{ raise_exception('x') }}"), {{"user", "Q"}});
    ASSERT_FALSE(unknown);
    EXPECT_TRUE(unknown.error().starts_with("chat template failed: ")) << unknown.error();

    auto nul = render_chat_template(std::nullopt, "", "", std::nullopt, {{"us\0er", "Q"}});
    ASSERT_TRUE(nul);  // a std::string literal stops at the NUL: "us"
    // The explicit length of 5 keeps the NUL inside the role. llama.cpp's chat messages are C
    // strings, which would end at that byte, so the message is refused and not cut short.
    auto real_nul = render_chat_template(std::nullopt, "", "", std::nullopt, {{std::string("us\0er", 5), "Q"}});
    ASSERT_FALSE(real_nul);
    EXPECT_TRUE(real_nul.error().starts_with("invalid chat message: ")) << real_nul.error();
}

// The first character takes two bytes, C3 A9, and the slice [:1] keeps only C3, which is not valid
// UTF-8 by itself. That counts as a failed render, and with no template for the formatter the
// prompt becomes chatml with the full content.
TEST(TemplateChain, OutputThatIsNotUtf8FallsBack) {
    std::vector<std::string> debug;
    log::set_observer([&](const log::Record& r) {
        if (r.level == log::Level::debug) debug.push_back(r.message);
    });
    // Byte slicing cuts the character in two.
    auto parts = render_chat_template(std::string("{{ messages[0]['content'][:1] }}"), "", "", std::nullopt,
                                      {{"user", "\xc3\xa9t\xc3\xa9"}});
    log::set_observer({});
    ASSERT_TRUE(parts) << parts.error();
    EXPECT_EQ(prompt_text(*parts), "<|im_start|>user\n\xc3\xa9t\xc3\xa9<|im_end|>\n<|im_start|>assistant\n");
    ASSERT_EQ(debug.size(), 1u);
    EXPECT_EQ(debug[0], "local-ai: jinja template render failed: chat template render failed: output is not UTF-8");
}

// The formatter's output holds "hello" without the spaces, so a search for the content exactly as
// given would find nothing. The input part must be the trimmed word alone. The fourth argument is
// a format name here, not template text.
TEST(TemplateChain, FormatterThatTrimsStillMarksTheContent) {
    // llama.cpp's llama3 format trims message contents.
    auto parts = render_chat_template(std::nullopt, "", "", std::string("llama3"), {{"user", "  hello  "}});
    ASSERT_TRUE(parts) << parts.error();
    bool found = false;
    for (const auto& p : *parts) found = found || (p.is_input && p.text == "hello");
    EXPECT_TRUE(found) << prompt_text(*parts);
}

}  // namespace
}  // namespace quill::local_ai
