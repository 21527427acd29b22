// Chunked uploads, request by request: the limits, the shape of each chunk,
// and the request that a finished upload becomes.
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <nlohmann/json.hpp>

#include "local_server/json_scan.hpp"
#include "plugin_bridge/chunks.hpp"

namespace quill::plugin_bridge {
namespace {
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// EVP_EncodeBlock writes a NUL after the encoded text. base64_length is the padded size, so that
// NUL lands on the string's own terminator, where a NUL may be written; a shorter length would
// make it write out of bounds.
std::string base64(std::string_view bytes) {
    std::string out(base64_length(bytes.size()), '\0');
    EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), reinterpret_cast<const unsigned char*>(bytes.data()),
                    static_cast<int>(bytes.size()));
    return out;
}

std::string pattern(std::size_t n) {
    std::string s(n, '\0');
    for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 131 + 7) & 0xff);
    return s;
}

// The open uploads together with a clock that stands still until a test moves it. Requests are
// handled at `now`, so idle times of minutes need no sleeping.
struct Session {
    Uploads uploads;
    Clock::time_point now = Clock::now();

    UploadOutcome send(std::string_view type, json::Json body) {
        return handle_chunked_upload(uploads, type, body, now);
    }
    // For requests that must succeed. A refusal is recorded with ADD_FAILURE, since the ASSERT
    // macros need a function returning void, and null is returned. An UploadForward is no refusal
    // either, so std::get throws for it: a successful asset.put.end has to go through send.
    nlohmann::json ok(std::string_view type, json::Json body) {
        auto r = send(type, std::move(body));
        auto* reply = std::get_if<UploadReply>(&r);
        if (!reply) {
            ADD_FAILURE() << type << " was refused: " << std::get<UploadRefusal>(r).message;
            return {};
        }
        return nlohmann::json::parse(reply->json);
    }
    // hash and size are set last and replace any given in extra. After a refusal ok returns null,
    // and turning the missing uploadId into a string throws, which ends the test there.
    std::string begin(std::uint64_t size, json::Json extra = json::Json::object()) {
        extra["hash"] = "h1";
        extra["size"] = size;
        return ok("asset.put.begin", extra)["uploadId"];
    }
};

// ASSERT_TRUE leaves this helper alone; the calling test goes on. The message is attached because
// the rows of a table share one calling line.
void expect_refused(const UploadOutcome& r, unsigned status, const std::string& code, const std::string& message) {
    auto* refusal = std::get_if<UploadRefusal>(&r);
    ASSERT_TRUE(refusal) << "expected a refusal: " << message;
    EXPECT_EQ(refusal->status, status) << message;
    EXPECT_EQ(refusal->code, code) << message;
    EXPECT_EQ(refusal->message, message);
}

// A multiple of three bytes encodes without padding, so encoded chunks can be joined end to end.
// 4,000,000 leaves a remainder of 1 and becomes 3,999,999; 1000 is raised to 3072 and 10,000,000
// lowered to 6,291,456. Text, negative and fractional values are not refused but get the default,
// 3,145,728.
TEST(ChunkedUpload, ChunkSizeIsClampedToAMultipleOfThree) {
    struct Case {
        json::Json asked;  // null: not given
        std::uint64_t chunk;
    };
    const Case cases[] = {{1000, 3'072},          {4'000'000, 3'999'999}, {10'000'000, 6'291'456},
                          {nullptr, 3'145'728},   {"1000", 3'145'728},    {-5, 3'145'728},
                          {1.5, 3'145'728},       {3'072, 3'072},         {6'291'457, 6'291'456}};
    for (const auto& c : cases) {
        Session s;
        json::Json body{{"hash", "h"}, {"size", 10'000'000}};
        if (!c.asked.is_null()) body["chunkSize"] = c.asked;
        auto reply = s.ok("asset.put.begin", body);
        EXPECT_EQ(reply["chunkSize"], c.chunk) << c.asked.dump();
        // Rounded up so that a short last chunk counts: at 3072 bytes, 3255 chunks hold 9,999,360
        // bytes and the remaining 640 need one more.
        EXPECT_EQ(reply["chunks"], (10'000'000 + c.chunk - 1) / c.chunk);
    }
}

TEST(ChunkedUpload, BeginRefusals) {
    struct Case {
        json::Json body;
        unsigned status;
        const char* code;
        const char* message;
    };
    const std::string long_hash(129, 'h');
    const Case cases[] = {
        {{{"size", 5}}, 400, "bad_request", "hash is required"},
        {{{"hash", "   "}, {"size", 5}}, 400, "bad_request", "hash is required"},
        {{{"hash", long_hash}, {"size", 5}}, 400, "bad_request", "hash is required"},
        {{{"hash", 7}, {"size", 5}}, 400, "bad_request", "hash is required"},
        {{{"hash", "h"}}, 400, "bad_request", "size must be a number"},
        {{{"hash", "h"}, {"size", "5"}}, 400, "bad_request", "size must be a number"},
        {{{"hash", "h"}, {"size", -5}}, 400, "bad_request", "size must be a number"},
        {{{"hash", "h"}, {"size", 5.5}}, 400, "bad_request", "size must be a number"},
        {{{"hash", "h"}, {"size", 0}}, 400, "bad_request", "an empty file has nothing to send"},
        {{{"hash", "h"}, {"size", 52'428'801}}, 413, "too_large", "a file may be at most 52428800 bytes"},
    };
    // A new session per row shows which refusal stored something. A begin that is refused must not
    // take one of the two places for open uploads.
    for (const auto& c : cases) {
        Session s;
        expect_refused(s.send("asset.put.begin", c.body), c.status, c.code, c.message);
        EXPECT_TRUE(s.uploads.empty());
    }
    Session s;
    auto reply = s.ok("asset.put.begin", {{"hash", " h "}, {"size", 52'428'800}});
    EXPECT_EQ(reply["size"], 52'428'800);
    EXPECT_EQ(reply["have"], nlohmann::json::array());
    EXPECT_EQ(s.uploads.begin()->second.hash, "h");  // trimmed
}

// Uploads begin at 0 and 300 seconds, and a third is refused at 300. At 600 the first has been
// idle for exactly the limit and makes room, while the second, idle for 300, stays. The refused
// begin must not count as activity of the open uploads, or the first would still hold its place.
TEST(ChunkedUpload, AtMostTwoAtOnceUntilOneIsIdleLongEnough) {
    Session s;
    s.begin(10);
    s.now += 300s;
    s.begin(10);
    expect_refused(s.send("asset.put.begin", {{"hash", "h"}, {"size", 10}}), 413, "too_large",
                   "at most 2 uploads at once; end or abort one");
    s.now += 300s;  // the first has now been idle for 600 seconds
    s.begin(10);
    EXPECT_EQ(s.uploads.size(), 2u);
}

TEST(ChunkedUpload, ChunkShapeFollowsBase64OfTheChunksBytes) {
    Session s;
    // The file is smaller than its chunk size, so its one chunk has 10 bytes: three groups of
    // three and one byte over, hence 4 * 4 = 16 characters ending in two padding signs.
    const std::string id = s.begin(10, {{"chunkSize", 3072}});
    EXPECT_EQ(s.uploads.at(id).chunk_count, 1u);
    const std::string message = "chunk 0 must be the base64 of 10 bytes";
    const std::string good = base64(pattern(10));
    ASSERT_EQ(good.size(), 16u);
    ASSERT_TRUE(good.ends_with("=="));
    // The second shape has the right length, 16, but its single padding sign stands for 11 bytes,
    // so a check of the length alone would let it through.
    const std::string bad_shapes[] = {
        good.substr(0, 15),                  // one short
        good.substr(0, 14) + "A=",           // the same, differently
        "*" + good.substr(1),                // outside the alphabet
        good.substr(0, 14) + "==" + "AAAA",  // too long
        "",                                  // empty
    };
    for (const auto& data : bad_shapes)
        expect_refused(s.send("asset.put.chunk", {{"uploadId", id}, {"index", 0}, {"data", data}}), 400,
                       "bad_request", message);
    auto reply = s.ok("asset.put.chunk", {{"uploadId", id}, {"index", 0}, {"data", good}});
    EXPECT_EQ(reply["received"], 1);
    EXPECT_EQ(reply["missing"], nlohmann::json::array());
}

TEST(ChunkedUpload, ChunkRefusals) {
    Session s;
    // Four chunks have the indexes 0 to 3, so 4 is the first past the end. The rows share this
    // upload, which has to outlive the refusals: were it dropped, the last row would get 404
    // instead.
    const std::string id = s.begin(4 * 3072, {{"chunkSize", 3072}});
    const std::string data = base64(pattern(3072));
    struct Case {
        json::Json body;
        unsigned status;
        const char* message;
    };
    const Case cases[] = {
        {{{"index", 0}, {"data", data}}, 400, "uploadId is required"},
        {{{"uploadId", id}, {"data", data}}, 400, "index must be a number"},
        {{{"uploadId", id}, {"index", "0"}, {"data", data}}, 400, "index must be a number"},
        {{{"uploadId", id}, {"index", 0}}, 400, "data must be base64 text"},
        {{{"uploadId", id}, {"index", 0}, {"data", 12}}, 400, "data must be base64 text"},
        {{{"uploadId", "nope"}, {"index", 0}, {"data", data}}, 404, "unknown upload; begin again"},
        {{{"uploadId", id}, {"index", 4}, {"data", data}}, 400, "chunk 4 is past the end: this upload has 4 chunks"},
    };
    for (const auto& c : cases) expect_refused(s.send("asset.put.chunk", c.body), c.status, "bad_request", c.message);
}

TEST(ChunkedUpload, ARefusedChunkStillCountsAsActivity) {
    Session s;
    const std::string id = s.begin(3072, {{"chunkSize", 3072}});
    s.now += 500s;
    // Index and data are both wrong, but the upload is known, which is enough to restart its idle
    // time at 500 seconds. At 700 it has been idle for 200 and stays; at 1100 it reaches 600 and
    // goes.
    s.send("asset.put.chunk", {{"uploadId", id}, {"index", 9}, {"data", "x"}});  // refused
    expire_uploads(s.uploads, s.now + 200s);
    EXPECT_EQ(s.uploads.size(), 1u);
    expire_uploads(s.uploads, s.now + 600s);
    EXPECT_TRUE(s.uploads.empty());
}

TEST(ChunkedUpload, RepeatedChunkCountsOnceAndReplaces) {
    Session s;
    const std::string id = s.begin(3 * 3072, {{"chunkSize", 3072}});
    const std::string a = base64(std::string(3072, 'a')), b = base64(std::string(3072, 'b'));
    EXPECT_EQ(s.ok("asset.put.chunk", {{"uploadId", id}, {"index", 1}, {"data", a}})["received"], 1);
    auto again = s.ok("asset.put.chunk", {{"uploadId", id}, {"index", 1}, {"data", b}});
    EXPECT_EQ(again["received"], 1);
    EXPECT_EQ(again["missing"], nlohmann::json::parse("[0,2]"));
    // The slot holds the base64 text as sent, not decoded bytes, and the later text has replaced
    // the earlier one.
    EXPECT_EQ(s.uploads.at(id).slots[1], b);
    // The replies as sent: keys in byte order, the index lists as written.
    const auto chunk_reply = s.send("asset.put.chunk", {{"uploadId", id}, {"index", 1}, {"data", b}});
    ASSERT_TRUE(std::holds_alternative<UploadReply>(chunk_reply));
    // The raw text is compared, because ok parses the reply and would lose its key order and
    // spacing.
    EXPECT_EQ(std::get<UploadReply>(chunk_reply).json,
              R"({"chunks":3,"missing":[0,2],"ok":true,"received":1,"uploadId":")" + id + "\"}");
    const auto status = s.send("asset.put.status", {{"uploadId", id}});
    ASSERT_TRUE(std::holds_alternative<UploadReply>(status));
    EXPECT_EQ(std::get<UploadReply>(status).json,
              R"({"chunkSize":3072,"chunks":3,"have":[1],"missing":[0,2],"ok":true,"size":9216,"uploadId":")" + id +
                  "\"}");
}

TEST(ChunkedUpload, EndWithChunksMissingNamesTheFirstSixteenAndKeepsTheUpload) {
    Session s;
    const std::string id = s.begin(21 * 3072, {{"chunkSize", 3072}});
    s.ok("asset.put.chunk", {{"uploadId", id}, {"index", 3}, {"data", base64(pattern(3072))}});
    // One of 21 chunks was sent, so 20 are missing, but the list stops after sixteen: 0 to 2 and 4
    // to 16. The count still includes 17 to 20.
    expect_refused(s.send("asset.put.end", {{"uploadId", id}}), 400, "bad_request",
                   "20 chunk(s) still missing: [0, 1, 2, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16]");
    EXPECT_EQ(s.uploads.size(), 1u);
    expect_refused(s.send("asset.put.end", {{"uploadId", "nope"}}), 404, "bad_request", "unknown upload; begin again");
    expect_refused(s.send("asset.put.end", json::Json::object()), 400, "bad_request", "uploadId is required");
    expect_refused(s.send("asset.put.status", {{"uploadId", "nope"}}), 404, "bad_request",
                   "unknown upload; begin again");
}

TEST(ChunkedUpload, AbortOfAnUnknownUploadIsFine) {
    Session s;
    // An id that was never begun gets the same answer as a real one, so a client can repeat an
    // abort whose reply it lost.
    EXPECT_EQ(s.ok("asset.put.abort", {{"uploadId", "never-begun"}}).dump(), R"({"ok":true})");
    const std::string id = s.begin(10);
    s.ok("asset.put.abort", {{"uploadId", id}});
    EXPECT_TRUE(s.uploads.empty());
}

TEST(ChunkedUpload, EndJoinsTheChunksIntoTheBase64OfTheWholeFile) {
    struct Case {
        std::size_t size;
        bool with_extras;
    };
    // The sizes cover the ways a file can end: 15,361 bytes leave a last chunk of one byte, 6144
    // fill two chunks exactly, 10 fit into one short chunk, and 9218 leave two bytes, encoded with
    // one padding sign.
    for (const Case c : {Case{3072 * 5 + 1, true}, Case{3072 * 2, false}, Case{10, true}, Case{3072 * 3 + 2, false}}) {
        Session s;
        const std::string file = pattern(c.size);
        json::Json extra{{"chunkSize", 3072}};
        if (c.with_extras) {
            extra["name"] = "  scene.glb ";
            extra["mime"] = "model/gltf-binary";
            extra["kind"] = "mesh";
            extra["tags"] = json::Json::parse(R"(["z",{"a":2,"b":1}])");
        }
        const std::string id = s.begin(c.size, extra);
        const auto& u = s.uploads.at(id);
        // Send the chunks in reverse order.
        for (std::uint64_t i = u.chunk_count; i-- > 0;) {
            // For 15,361 bytes the loop starts at index 5, with offset 15,360 and length 1. Joined
            // in order of arrival, that chunk's padding would end up in front.
            const std::size_t off = i * 3072, n = std::min<std::size_t>(3072, c.size - off);
            s.ok("asset.put.chunk", {{"uploadId", id}, {"index", i}, {"data", base64(file.substr(off, n))}});
        }
        json::Json end{{"uploadId", id}};
        auto out = s.send("asset.put.end", end);
        auto* forward = std::get_if<UploadForward>(&out);
        ASSERT_TRUE(forward);
        EXPECT_TRUE(s.uploads.empty());
        const auto request = nlohmann::json::parse(forward->request);
        EXPECT_EQ(request["data"], base64(file));
        // nlohmann::json sorts its keys and dumps without spaces, so parsing and dumping gives
        // back the same text if the request was already written that way.
        EXPECT_EQ(request.dump(), forward->request) << "keys must be in byte order";
        EXPECT_EQ(request["type"], "asset.put");
        EXPECT_EQ(request["v"], 1);
        EXPECT_EQ(request["hash"], "h1");
        if (c.with_extras) {
            EXPECT_EQ(request["name"], "scene.glb");
            EXPECT_EQ(request["kind"], "mesh");
            EXPECT_NE(forward->request.find(R"("tags":["z",{"a":2,"b":1}])"), std::string::npos) << forward->request;
        } else {
            EXPECT_EQ(request["name"], "model.glb");
            EXPECT_EQ(request["mime"], "model/gltf-binary");
            EXPECT_FALSE(request.contains("kind"));
            EXPECT_FALSE(request.contains("tags"));
        }
    }
}

// The bridge reads a request with parse_json_object and keeps a begin's
// tags to write them into the assembled request: tags nested 100,000 deep
// once ran the copy out of stack. Such a body now reads as no object, and
// the begin is refused for what it lacks.
TEST(ChunkedUpload, TagsNestedTooDeepAreRefusedWithTheRequest) {
    const std::string deep = std::string(100'000, '[') + std::string(100'000, ']');
    const std::string text = R"({"type":"asset.put.begin","hash":"h","size":3,"tags":)" + deep + "}";
    json::Json body = local_server::parse_json_object(text).value_or(json::Json::object());
    Session s;
    expect_refused(s.send("asset.put.begin", body), 400, "bad_request", "hash is required");
    EXPECT_TRUE(s.uploads.empty());
}

TEST(ChunkedUpload, LabelsOutOfBoundsFallBack) {
    Session s;
    // Unlike a bad hash or size, a bad label does not fail the begin: name and mime take their
    // defaults, kind and tags stay without a value.
    const std::string id = s.begin(10, {{"name", std::string(201, 'n')}, {"mime", ""}, {"kind", std::string(33, 'k')},
                                        {"tags", "not an array"}});
    const auto& u = s.uploads.at(id);
    EXPECT_EQ(u.name, "model.glb");
    EXPECT_EQ(u.mime, "model/gltf-binary");
    EXPECT_FALSE(u.kind);
    EXPECT_FALSE(u.tags);
}

// Four characters for each started group of three bytes: 10 bytes start four groups, and 3,145,728
// bytes are 1,048,576 full ones.
TEST(ChunkedUpload, Base64Length) {
    EXPECT_EQ(base64_length(1), 4u);
    EXPECT_EQ(base64_length(2), 4u);
    EXPECT_EQ(base64_length(3), 4u);
    EXPECT_EQ(base64_length(10), 16u);  // not ceil(4 * 10 / 3) = 14
    EXPECT_EQ(base64_length(3'145'728), 4'194'304u);
}

}  // namespace
}  // namespace quill::plugin_bridge
