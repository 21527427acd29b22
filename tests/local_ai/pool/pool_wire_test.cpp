// The pool's pure parts: the address rule, tokens, and the JSON lines.
#include <gtest/gtest.h>

#include "local_ai/pool/pool_address.hpp"
#include "local_ai/pool/wire.hpp"

namespace quill::local_ai::pool {
namespace {

// Parsing puts the address in front of this wording, and the test compares the whole message, so
// any change to the error text in the parser has to be made here too.
constexpr std::string_view k_private = " is not a private-network address; pools only use addresses on a network you control";

TEST(PoolAddress, PrivateNetworkRule) {
    struct Case {
        std::string_view text;
        std::string_view result;  // the canonical address, or the error
        bool ok;
    };
    const Case cases[] = {
        {"192.168.1.20:5000", "192.168.1.20:5000", true},
        {"10.0.0.1:5000", "10.0.0.1:5000", true},
        {"172.31.255.1:5000", "172.31.255.1:5000", true},
        {"169.254.3.4:5000", "169.254.3.4:5000", true},
        {"100.64.0.1:5000", "100.64.0.1:5000", true},
        {"127.0.0.1:5000", "127.0.0.1:5000", true},
        {"[::1]:5000", "[::1]:5000", true},
        {"[fd12::1]:5000", "[fd12::1]:5000", true},
        {"[fe80::1]:5000", "[fe80::1]:5000", true},
        {"[fd12:0:0:0:0:0:0:1]:5000", "[fd12::1]:5000", true},
        {"172.32.0.1:5000", "172.32.0.1:5000", false},
        {"100.128.0.1:5000", "100.128.0.1:5000", false},
        {"8.8.8.8:5000", "8.8.8.8:5000", false},
        {"0.0.0.0:5000", "0.0.0.0:5000", false},
        {"[::]:5000", "[::]:5000", false},
        {"[2001:db8::1]:5000", "[2001:db8::1]:5000", false},
        {"[::ffff:192.168.0.1]:5000", "[::ffff:192.168.0.1]:5000", false},
        {"0.0.0.0:0", "0.0.0.0:0", false},  // the address is judged before the port
    };
    for (const auto& c : cases) {
        auto got = parse_pool_address(c.text);
        if (c.ok) {
            // The streamed text is evaluated only when the assertion fails, so error() is not
            // called on a result that holds an address. A failed ASSERT also leaves the test,
            // which keeps the dereference below from running without a value.
            ASSERT_TRUE(got) << c.text << ": " << got.error();
            EXPECT_EQ(to_text(*got), c.result);
        } else {
            ASSERT_FALSE(got) << c.text;
            EXPECT_EQ(got.error(), std::string(c.result) + std::string(k_private));
        }
    }
    // The address passes the private rule here, so the port's own message comes out.
    EXPECT_EQ(parse_pool_address("192.168.1.20:0").error(), "port 0 is not valid");
    for (std::string_view bad : {"localhost:5000", "192.168.1.20", "192.168.1.20:65536", "[fd12::1]", "fd12::1:5000",
                                 "192.168.1.20:50a", "", ":5000", "[fe80::1%eth0]:5000"})
        EXPECT_EQ(parse_pool_address(bad).error(), "\"" + std::string(bad) + "\" is not an ip:port address") << bad;
}

TEST(PoolToken, TextFormsAndRandomSource) {
    auto token = random_pool_token();
    ASSERT_TRUE(token) << token.error();
    const std::string text = token_text(*token);
    // Two hex digits per byte make 64 characters for 32 bytes, so index 31 further down is the
    // last byte.
    ASSERT_EQ(text.size(), 64u);
    EXPECT_EQ(text.find_first_not_of("0123456789abcdef"), std::string::npos);
    EXPECT_EQ(parse_pool_token(text), token);
    std::string upper = text;
    // The cast to unsigned char matters because std::toupper is undefined for negative values
    // other than EOF.
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    EXPECT_EQ(parse_pool_token(upper), token);
    // Two draws of 32 random bytes practically never match, so equality here would mean a constant
    // or repeating source.
    EXPECT_NE(token_text(*random_pool_token()), text);
    // In order: 63 digits, 65 digits, the right length with one non-hex letter, 64 spaces, and
    // nothing.
    for (const std::string& bad : {text.substr(1), text + "0", text.substr(1) + "g", std::string(64, ' '), std::string()})
        EXPECT_FALSE(parse_pool_token(bad)) << bad;
    PoolToken other = *token;
    // Flipping one bit of the last byte catches a comparison that stops early.
    other[31] ^= 1;
    EXPECT_TRUE(tokens_equal(*token, *token));
    EXPECT_FALSE(tokens_equal(*token, other));
}

TEST(PoolWire, ChildLines) {
    EXPECT_FALSE(parse_child_line(""));
    EXPECT_FALSE(parse_child_line("   "));
    EXPECT_FALSE(parse_child_line("llama: loaded 3 tensors"));
    EXPECT_FALSE(parse_child_line("{}"));
    EXPECT_FALSE(parse_child_line(R"({"type":"hello"})"));
    // The load time is unsigned, so a negative number rejects the whole line.
    EXPECT_FALSE(parse_child_line(R"({"type":"ready","loadMs":-1,"devices":[]})"));
    // The outer message is well formed; the unknown inner event type alone is enough to reject it.
    EXPECT_FALSE(parse_child_line(R"({"type":"event","id":1,"event":{"type":"sparkle"}})"));

    // Text before the object, spaces after it, an unknown member and a type that isn't first are
    // all tolerated.
    auto ready = parse_child_line(R"(log noise {"devices":["a: CPU"],"type":"ready","loadMs":12,"extra":1}  )");
    ASSERT_TRUE(ready);
    auto* r = std::get_if<ReadyMessage>(&*ready);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->load_ms, 12u);
    EXPECT_EQ(r->devices, std::vector<std::string>{"a: CPU"});

    auto failed = parse_child_line(R"({"type":"failed","message":"no devices to load the model onto"})");
    ASSERT_TRUE(failed);
    EXPECT_EQ(std::get<FailedMessage>(*failed).message, "no devices to load the model onto");

    auto event = parse_child_line(R"({"type":"event","id":4,"event":{"type":"done","finish":"eos","promptTokens":3,"completionTokens":5}})");
    ASSERT_TRUE(event);
    EXPECT_EQ(std::get<EventMessage>(*event).id, 4u);
}

TEST(PoolWire, EventWordsMapBackToTheFixedOnes) {
    struct Case {
        WireEvent wire;
        std::string json;
    };
    // Two words change on the way: "eos" becomes "stop" and "decode" becomes "prompt". The other
    // words pass through as they are. Comparing dumped text also pins the member order and the
    // escaping of the quote.
    const Case cases[] = {
        {{GenEvent::Done{"eos", 1, 2}}, R"({"type":"done","finish":"stop","promptTokens":1,"completionTokens":2})"},
        {{GenEvent::Done{"length", 1, 2}}, R"({"type":"done","finish":"length","promptTokens":1,"completionTokens":2})"},
        {{GenEvent::Done{"cancel", 0, 0}}, R"({"type":"done","finish":"cancel","promptTokens":0,"completionTokens":0})"},
        {{GenEvent::Progress{"decode", 3, 9}}, R"({"type":"progress","stage":"prompt","done":3,"total":9})"},
        {{GenEvent::Progress{"queued", 0, 0}}, R"({"type":"progress","stage":"queued","done":0,"total":0})"},
        {{GenEvent::Progress{"loading", 0, 0}}, R"({"type":"progress","stage":"loading","done":0,"total":0})"},
        {{GenEvent::Token{"h\"i"}}, R"({"type":"token","text":"h\"i"})"},
        {{GenEvent::Error{"pool-lost"}}, R"({"type":"error","message":"pool-lost"})"},
    };
    for (const auto& c : cases) EXPECT_EQ(gen_event_from_wire(c.wire).to_json().dump(), c.json);
}

TEST(PoolWire, LinesToTheChildKeepTheirMemberOrder) {
    // A missing context size is written as null, while an empty token map leaves its member out
    // altogether.
    EXPECT_EQ(encode_to_child(LoadMessage{"m.gguf", "/x/m.gguf", {"127.0.0.1:1"}, true, std::nullopt, {}}),
              R"({"op":"load","file":"m.gguf","path":"/x/m.gguf","workers":["127.0.0.1:1"],"includeLocal":true,"nCtx":null})");
    // A lent computer's token rides last, by endpoint; back as it went.
    const std::string token(64, 'a');
    const std::string tokened =
        encode_to_child(LoadMessage{"m.gguf", "/x/m.gguf", {"10.0.0.2:7000"}, false, 640, {{"10.0.0.2:7000", token}}});
    EXPECT_EQ(tokened, R"({"op":"load","file":"m.gguf","path":"/x/m.gguf","workers":["10.0.0.2:7000"],)"
                       R"("includeLocal":false,"nCtx":640,"tokens":{"10.0.0.2:7000":")" + token + R"("}})");
    auto tokens_back = decode_to_child(tokened);
    ASSERT_TRUE(tokens_back) << tokens_back.error();
    EXPECT_EQ(std::get<LoadMessage>(*tokens_back).tokens, (std::map<std::string, std::string>{{"10.0.0.2:7000", token}}));
    // includeLocal is absent too, but that has a default, so the array in place of an object is
    // what fails.
    EXPECT_FALSE(decode_to_child(R"({"op":"load","file":"f","path":"/p","workers":[],"nCtx":null,"tokens":[1]})"));
    EXPECT_EQ(encode_to_child(CancelMessage{7}), R"({"op":"cancel","id":7})");
    EXPECT_EQ(encode_to_child(ShutdownMessage{}), R"({"op":"shutdown"})");
    GenerateRequest request;
    request.model_file = "m.gguf";
    request.prompt = "hi";
    const std::string generate = encode_to_child(GenerateMessage{7, request});
    // rfind with position 0 acts as a starts-with check, so the request's later members can change
    // without breaking this line.
    EXPECT_EQ(generate.rfind(R"({"op":"generate","id":7,"request":{"modelFile":"m.gguf",)", 0), 0u) << generate;

    // Decoding takes the tag anywhere and the defaults of absent members.
    auto load = decode_to_child(R"({"workers":[],"path":"/p","file":"f","op":"load"})");
    ASSERT_TRUE(load) << load.error();
    EXPECT_TRUE(std::get<LoadMessage>(*load).include_local);
    EXPECT_FALSE(std::get<LoadMessage>(*load).n_ctx);
    EXPECT_TRUE(std::get<LoadMessage>(*load).tokens.empty());
    auto back = decode_to_child(generate);
    ASSERT_TRUE(back) << back.error();
    EXPECT_EQ(std::get<GenerateMessage>(*back).request.prompt, "hi");
    // A tag of the wrong type reports an error that names the value found, and the text is matched
    // exactly.
    EXPECT_EQ(decode_to_child(R"({"op":7})").error(), "invalid type: integer `7`, expected variant identifier");
}

}  // namespace
}  // namespace quill::local_ai::pool
