// The asset table as the executable carries it: lookup rules, page hashes,
// damaged entries.
#include <brotli/encode.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/sha.h>

#include <set>

#include "app_config/frontend_assets.hpp"
#include "shell/assets.hpp"

namespace shell {
namespace {

// Checks the way from a requested path to a stored key, and from that key to decoded bytes, page
// hashes and a content type. The tests of the built-in table share one Assets object, made on
// first use, while the damage and bound tests wrap streams compressed here in one-entry maps of
// their own. A lookup has to pass the key compare and then decode as one complete Brotli stream;
// failing either gives an empty optional, not partial bytes.
const Assets& table() {
    static const Assets assets(quill::app_config::asset_table());
    return assets;
}

TEST(AssetLookup, CandidateRules) {
    struct Case {
        std::string request;
        std::optional<std::string> served;  // the key found, or none
    };
    const Case cases[] = {
        {"/app/index.html", "/app/index.html"},
        {"/app/", "/app/index.html"},                     // through "/index.html"
        {"/app", "/app/index.html"},
        {"/app/splashscreen", "/app/splashscreen.html"},  // through ".html"
        {"/app/splashscreen.html", "/app/splashscreen.html"},
        {"/app/index%2Ehtml", "/app/index.html"},          // percent-decoded
        {"/app/Index.html", std::nullopt},                 // keys keep their case
        {"/APP/", std::nullopt},
        {"/404", "/404.html"},
        {"/assets/quill.js", "/assets/quill.js"},
        {"/", std::nullopt},  // "index.html": the table has no "/index.html"
        {"", std::nullopt},
        {"/no/such/file.css", std::nullopt},
        {"/app/version.json", "/app/version.json"},
        {"/logo/32x32-tray.png", "/logo/32x32-tray.png"},
    };
    for (const auto& c : cases) {
        auto found = resolve_asset(table(), c.request);
        // Presence is compared first and fatally, so the dereference of `c.served` below happens
        // only when the row names a key.
        ASSERT_EQ(found.has_value(), c.served.has_value()) << c.request;
        if (found) {
            EXPECT_EQ(found->key, *c.served) << c.request;
        }
    }
}

TEST(AssetLookup, CandidatesInOrder) {
    // The trailing slash goes first, then the bare name, ".html" and "/index.html" are tried, with
    // the root page last. "/app/" therefore misses "/app" and "/app.html" and is served by the
    // third candidate. Since the table has no root "/index.html", unknown paths end as not found
    // instead of showing a start page.
    EXPECT_EQ(asset_candidates("/app/"),
              (std::vector<std::string>{"/app", "/app.html", "/app/index.html", "/index.html"}));
    // The root becomes "/index.html" before the suffixes are added, and the repeated last
    // candidate is not removed.
    EXPECT_EQ(asset_candidates("/"),
              (std::vector<std::string>{"/index.html", "/index.html.html", "/index.html/index.html", "/index.html"}));
    EXPECT_EQ(asset_candidates("/a%20b/c%zz")[0], "/a b/c%zz");  // a bad escape stays as it is
}

TEST(AssetTable, EveryEntryIsFoundByItsKeyAndDecodes) {
    std::set<std::string_view> keys;
    for (const AssetEntry& e : table().entries()) {
        EXPECT_TRUE(keys.insert(e.key).second) << e.key;
        // Compares addresses, so the map has to lead to this very entry and not merely to one with
        // an equal key.
        EXPECT_EQ(table().table().assets.find(e.key), &e) << e.key;
        EXPECT_TRUE(table().get(e.key).has_value()) << e.key;
    }
    for (const char* needed : {"/app/index.html", "/app/splashscreen.html", "/404.html", "/app/version.json",
                               "/logo/32x32-tray.png", "/favicon.ico"})
        EXPECT_TRUE(keys.count(needed)) << needed;
}

// Builds the source text a browser matches against an inline script. The 32-byte digest becomes 44
// base64 characters, and with the 8 characters of "'sha256-" and the closing quote that makes the
// 53 expected below. The 64-byte buffer also has room for the terminating zero that
// EVP_EncodeBlock writes but does not count in `n`.
std::string csp_hash(std::string_view text) {
    unsigned char digest[SHA256_DIGEST_LENGTH];
    SHA256(reinterpret_cast<const unsigned char*>(text.data()), text.size(), digest);
    unsigned char b64[64];
    const int n = EVP_EncodeBlock(b64, digest, SHA256_DIGEST_LENGTH);
    return "'sha256-" + std::string(reinterpret_cast<char*>(b64), static_cast<std::size_t>(n)) + "'";
}

TEST(AssetTable, PageHashesComeFirstThenEveryScript) {
    std::size_t scripts = 0;
    std::set<std::string_view> global;
    for (const AssetEntry& e : table().entries())
        if (e.key.ends_with(".js")) ++scripts;
    for (const CspHash& h : table().table().global_hashes) global.insert(h.text);
    EXPECT_EQ(table().table().global_hashes.size(), scripts);
    // The set drops duplicates, so equal counts mean that no two scripts share a hash text.
    EXPECT_EQ(global.size(), scripts);

    // The index page's own hash is the hash of its one inline script.
    auto index = table().get("/app/index.html");
    ASSERT_TRUE(index);
    const std::string html(index->begin(), index->end());
    // Skips the 8 characters of the tag itself: the hash covers exactly the text between the tags,
    // whitespace included.
    const auto open = html.find("<script>") + 8;
    const std::string inline_script = html.substr(open, html.find("</script>", open) - open);
    auto hashes = table().csp_hashes("/app/index.html");
    ASSERT_EQ(hashes.size(), scripts + 1);
    EXPECT_EQ(hashes[0].text, csp_hash(inline_script));
    EXPECT_EQ(hashes[0].text.size(), 53u);
    for (const CspHash& h : hashes) EXPECT_EQ(h.kind, CspHash::Kind::script);

    // Pages without an inline script of their own, and even unknown pages, still get the hashes of
    // the script files.
    EXPECT_EQ(table().csp_hashes("/404.html").size(), scripts);
    EXPECT_EQ(table().csp_hashes("/app/splashscreen.html").size(), scripts);
    EXPECT_EQ(table().csp_hashes("/not/a/page.html").size(), scripts);
}

// `size` goes in as the buffer's capacity and comes back as the number of bytes written, so the
// resize cuts off the unused tail.
Bytes compress(std::string_view text) {
    std::size_t size = BrotliEncoderMaxCompressedSize(text.size()) + 16;
    Bytes out(size);
    EXPECT_TRUE(BrotliEncoderCompress(5, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, text.size(),
                                      reinterpret_cast<const std::uint8_t*>(text.data()), &size, out.data()));
    out.resize(size);
    return out;
}

TEST(AssetTable, DamagedEntriesAreAbsent) {
    std::string big(20000, 'x');
    // 7919 leaves 15 when divided by 26, so the letters run a, p, e, t and repeat every 26 bytes.
    // The stream stays small while its output fills four 4,096-byte pieces and 3,616 bytes of a
    // fifth.
    for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>('a' + (i * 7919) % 26);
    const Bytes good = compress(big);
    Bytes truncated(good.begin(), good.end() - 3);
    Bytes trailing = good;
    trailing.push_back(0);
    Bytes garbage = {0xff, 0xff, 0xff, 0xff, 0xff};
    struct Case {
        const Bytes* bytes;
        bool decodes;
    };
    const Case cases[] = {{&good, true}, {&truncated, false}, {&trailing, false}, {&garbage, false}};
    for (const auto& c : cases) {
        const AssetEntry entry{"/x", *c.bytes};
        const Disp disp{0, 0};
        AssetTable t;
        t.assets = {42, {&disp, 1}, {&entry, 1}};
        const Assets assets(t);
        auto got = assets.get("/x");
        EXPECT_EQ(got.has_value(), c.decodes);
        if (got) {
            EXPECT_EQ(std::string(got->begin(), got->end()), big);  // in 4,096-byte steps and more
        }
        // With one entry there is only one slot to land in, so it is the key compare that has to
        // turn "/y" away.
        EXPECT_FALSE(assets.get("/y"));
    }
    EXPECT_FALSE(Assets(AssetTable{}).get("/x"));  // an empty map holds nothing
}

// Bytes that do not compress, from a fixed seed.
std::string noise(std::size_t n, std::uint32_t seed) {
    std::string out(n, '\0');
    for (auto& c : out) {
        // The unsigned product wraps at 32 bits by definition. The top byte is used because the
        // low bits of such a generator repeat quickly; the lowest one merely alternates.
        seed = seed * 1664525u + 1013904223u;
        c = static_cast<char>(seed >> 24);
    }
    return out;
}

// Noise whose compressed stream is exactly `size` bytes long.
std::optional<std::pair<std::string, Bytes>> stream_of_size(std::size_t size) {
    // Brotli adds a few bytes to data it cannot shrink, so a text slightly shorter than `size`
    // should hit it; for 4096 the search runs from 4032 to 4096. `size` must be at least 64, or
    // the unsigned subtraction wraps. The caller has to handle the case where no length fits.
    for (std::size_t n = size - 64; n <= size; ++n) {
        std::string text = noise(n, static_cast<std::uint32_t>(n));
        Bytes packed = compress(text);
        if (packed.size() == size) return std::pair{std::move(text), std::move(packed)};
    }
    return std::nullopt;
}

// One row per length and bound check of the map lookup and the stream
// reader: the key compare (one byte shorter, longer, other), a map without
// entries or without displacement pairs, and streams that are empty, cut,
// followed by a byte, or meet the reader's 4,096-byte input and output
// pieces exactly.
TEST(AssetTable, EachLengthAndBoundCheckHasItsRow) {
    const Bytes good = compress("hello, assets");
    const auto one_piece = stream_of_size(4096);
    const auto piece_and_byte = stream_of_size(4097);
    ASSERT_TRUE(one_piece && piece_and_byte) << "no noise length compresses to the piece boundary";
    const std::string output_piece(4096, 'o'), output_piece_and_byte(4097, 'o');

    // Takes the bytes by value, so an edit changes a copy and the other rows keep the intact
    // stream.
    auto with = [](Bytes bytes, auto edit) {
        edit(bytes);
        return bytes;
    };
    struct Row {
        std::string name;
        Bytes stream;
        std::string key;  // asked of a one-entry map under "/x"
        std::optional<std::string> got;
    };
    // The piece rows aim at the reader's end conditions. Cutting the 4,097-byte stream leaves one
    // full input piece with the stream still unfinished, while a byte added to the 4,096-byte one
    // turns up only in a second piece, after the stream has ended. An empty stream counts as
    // damaged, not as an empty file.
    const std::vector<Row> rows = {
        {"the fixture itself", good, "/x", "hello, assets"},
        {"key one byte shorter", good, "/", std::nullopt},
        {"key one byte longer", good, "/xx", std::nullopt},
        {"key of the same length, another byte", good, "/y", std::nullopt},
        {"empty key", good, "", std::nullopt},
        {"empty stream", {}, "/x", std::nullopt},
        {"stream cut by one byte", with(good, [](Bytes& b) { b.pop_back(); }), "/x", std::nullopt},
        {"one byte after the stream", with(good, [](Bytes& b) { b.push_back(0); }), "/x", std::nullopt},
        {"not a stream", {0xff, 0xff, 0xff, 0xff}, "/x", std::nullopt},
        {"stream of exactly one input piece", one_piece->second, "/x", one_piece->first},
        {"one input piece and one byte", piece_and_byte->second, "/x", piece_and_byte->first},
        {"cut at the input piece boundary", with(piece_and_byte->second, [](Bytes& b) { b.pop_back(); }), "/x",
         std::nullopt},
        {"one byte after exactly one input piece", with(one_piece->second, [](Bytes& b) { b.push_back(0); }), "/x",
         std::nullopt},
        {"output of exactly one piece", compress(output_piece), "/x", output_piece},
        {"output of one piece and one byte", compress(output_piece_and_byte), "/x", output_piece_and_byte},
    };
    for (const Row& row : rows) {
        const AssetEntry entry{"/x", row.stream};
        const Disp disp{3, 7};
        AssetTable t;
        t.assets = {9, {&disp, 1}, {&entry, 1}};
        const Assets assets(t);
        auto got = assets.get(row.key);
        ASSERT_EQ(got.has_value(), row.got.has_value()) << row.name;
        if (got) {
            EXPECT_EQ(std::string(got->begin(), got->end()), *row.got) << row.name;
        }
    }

    // A map without entries, or without displacement pairs, finds nothing
    // (and divides by neither count).
    const AssetEntry entry{"/x", good};
    // Each map below lacks just one of its two parts, so each expectation tests one of the two
    // counts by itself.
    const Disp disp{0, 0};
    AssetTable no_entries;
    no_entries.assets = {9, {&disp, 1}, {}};
    EXPECT_FALSE(Assets(no_entries).get("/x")) << "no entries";
    AssetTable no_disps;
    no_disps.assets = {9, {}, {&entry, 1}};
    EXPECT_FALSE(Assets(no_disps).get("/x")) << "no displacement pairs";
}

TEST(AssetTable, ContentTypes) {
    // The extension wins over the content: three bytes that are no PNG are still "image/png". Only
    // names without an extension are judged by their bytes, as "/LICENSE" and "/blob" show.
    const Bytes text = {'h', 'i'}, binary = {0, 1, 2};
    EXPECT_EQ(content_type_for("/app/index.html", text), "text/html; charset=utf-8");
    EXPECT_EQ(content_type_for("/assets/quill.js", text), "text/javascript; charset=utf-8");
    EXPECT_EQ(content_type_for("/logo/a.png", binary), "image/png");
    EXPECT_EQ(content_type_for("/LICENSE", text), "text/plain; charset=utf-8");
    EXPECT_EQ(content_type_for("/blob", binary), "application/octet-stream");
}

}  // namespace
}  // namespace shell
