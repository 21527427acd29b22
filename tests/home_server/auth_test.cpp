// The device proof, the replay cache, hello queries, challenges and the host
// proof, on a fixed clock.
#include <gtest/gtest.h>

#include <string>

#include "core/hex.hpp"
#include "home_server/auth.hpp"
#include "home_server/labels.hpp"

namespace quill::home_server {
namespace {

constexpr std::string_view k_token = "3f1c2a9e-07d4-4b6a-9c1e-5b2f8d0a7e43";
constexpr std::uint64_t k_now = 1'700'000'000'000;
const std::string k_nonce16 = "abcdefABCDEF0123";

std::string query_for(std::string_view ts, std::string_view nonce, std::string_view token = k_token) {
    return "ts=" + std::string(ts) + "&nonce=" + std::string(nonce) + "&proof=" + device_proof(token, ts, nonce);
}

TEST(HomeAuth, HmacMatchesRfc4231) {
    struct Case {
        std::string key, data, mac;
    };
    const Case cases[] = {
        {std::string(20, '\x0b'), "Hi There", "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7"},
        {"Jefe", "what do ya want for nothing?", "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"},
        {std::string(20, '\xaa'), std::string(50, '\xdd'),
         "773ea91e36800e46854db8ebd09181a72959098b3ef8c122d9635514ced565fe"},
        // A key longer than the block is hashed first (test cases 6 and 7).
        {std::string(131, '\xaa'), "Test Using Larger Than Block-Size Key - Hash Key First",
         "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54"},
        {std::string(131, '\xaa'),
         "This is a test using a larger than block-size key and a larger than block-size data. The key needs to be "
         "hashed before being used by the HMAC algorithm.",
         "9b09ffa71b942fcb27635fbcd5b0e944bfdc63644f0713938a7f51535c3a35e2"},
    };
    for (const auto& c : cases) {
        const auto mac = hmac_sha256(c.key, c.data);
        EXPECT_EQ(to_hex(std::span<const std::uint8_t>(mac)), c.mac) << c.data;
    }
}

TEST(HomeAuth, ProofIsTheHmacOverLabelStampAndNonce) {
    const auto mac = hmac_sha256(k_token, std::string(k_device_label) + "\n0042\n" + k_nonce16);
    EXPECT_EQ(device_proof(k_token, "0042", k_nonce16), to_hex(std::span<const std::uint8_t>(mac)));
    const auto host = hmac_sha256(k_token, std::string(k_host_label) + "\n" + "abcd1234");
    EXPECT_EQ(host_proof(k_token, "abcd1234"), to_hex(std::span<const std::uint8_t>(host)));
    EXPECT_EQ(proof_answer(k_token, "abcd1234"), R"({"mac":")" + host_proof(k_token, "abcd1234") + R"(","type":"home.proof"})");
}

TEST(HomeAuth, ProofTable) {
    const std::string ts = std::to_string(k_now);
    const std::string good = query_for(ts, k_nonce16);
    struct Case {
        std::string name;
        std::optional<std::string> query;
        bool accepted;
    };
    const std::string padded = "000" + ts;
    const Case cases[] = {
        {"valid", good, true},
        {"no query", std::nullopt, false},
        {"empty query", "", false},
        {"missing proof", "ts=" + ts + "&nonce=" + k_nonce16, false},
        {"missing ts", "nonce=" + k_nonce16 + "&proof=" + device_proof(k_token, ts, k_nonce16), false},
        {"pieces in any order",
         "proof=" + device_proof(k_token, ts, k_nonce16) + "&x=1&nonce=" + k_nonce16 + "&ts=" + ts, true},
        {"a later piece replaces an earlier one", "ts=1&nonce=zz&proof=00&" + good, true},
        {"leading zeros hashed as sent", query_for(padded, k_nonce16), true},
        {"leading zeros dropped from the hash",
         "ts=" + padded + "&nonce=" + k_nonce16 + "&proof=" + device_proof(k_token, ts, k_nonce16), false},
        {"nonce of 15", query_for(ts, k_nonce16.substr(0, 15)), false},
        {"nonce of 64", query_for(ts, std::string(64, 'Z')), true},
        {"nonce of 65", query_for(ts, std::string(65, 'Z')), false},
        {"nonce with -", query_for(ts, "abcdefABCDEF012-"), false},
        {"nonce with _", query_for(ts, "abcdefABCDEF012_"), false},
        {"percent-encoded nonce is not decoded", query_for(ts, "abcdefABCDEF0%41"), false},
        {"300,000 ms behind", query_for(std::to_string(k_now - 300'000), k_nonce16), true},
        {"300,000 ms ahead", query_for(std::to_string(k_now + 300'000), k_nonce16), true},
        {"300,001 ms behind", query_for(std::to_string(k_now - 300'001), k_nonce16), false},
        {"300,001 ms ahead", query_for(std::to_string(k_now + 300'001), k_nonce16), false},
        {"signed stamp", query_for("+" + ts, k_nonce16), false},
        {"stamp over 64 bits", query_for("18446744073709551616", k_nonce16), false},
        {"wrong token", query_for(ts, k_nonce16, "other-token"), false},
        {"upper-case proof", "ts=" + ts + "&nonce=" + k_nonce16 + "&proof=" + [&] {
             std::string p = device_proof(k_token, ts, k_nonce16);
             for (char& c : p) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
             return p;
         }(), false},
        {"short proof", "ts=" + ts + "&nonce=" + k_nonce16 + "&proof=" + device_proof(k_token, ts, k_nonce16).substr(1),
         false},
    };
    for (const auto& c : cases) {
        NonceCache cache;
        EXPECT_EQ(check_device_proof(k_token, c.query ? std::optional<std::string_view>(*c.query) : std::nullopt,
                                     k_now, cache),
                  c.accepted)
            << c.name;
        EXPECT_EQ(cache.expiry.size(), c.accepted ? 1u : 0u) << c.name;
    }
}

TEST(HomeAuth, ReplayIsRefused) {
    NonceCache cache;
    const std::string q = query_for(std::to_string(k_now), k_nonce16);
    EXPECT_TRUE(check_device_proof(k_token, q, k_now, cache));
    EXPECT_FALSE(check_device_proof(k_token, q, k_now + 1000, cache));
    // The same nonce under another stamp is a replay too.
    EXPECT_FALSE(check_device_proof(k_token, query_for(std::to_string(k_now + 5), k_nonce16), k_now, cache));
}

// Fills the cache with proofs stamped `stamp`, every nonce distinct.
void fill(NonceCache& cache, std::uint64_t stamp, std::uint64_t now) {
    for (std::size_t i = 0; i < NonceCache::k_capacity; ++i) {
        const std::string nonce = "fill" + std::string(12 - std::to_string(i).size(), '0') + std::to_string(i);
        ASSERT_TRUE(check_device_proof(k_token, query_for(std::to_string(stamp), nonce), now, cache)) << i;
    }
}

TEST(HomeAuth, FullCacheRefusesUntilEntriesExpire) {
    NonceCache cache;
    fill(cache, k_now, k_now);
    const std::string fresh = "freshNonce000001";
    EXPECT_FALSE(check_device_proof(k_token, query_for(std::to_string(k_now + 1000), fresh), k_now + 1000, cache));
    // Once the filled proofs can no longer pass, their entries make room.
    const std::uint64_t later = k_now + 300'001;
    EXPECT_TRUE(check_device_proof(k_token, query_for(std::to_string(later), fresh), later, cache));
    EXPECT_EQ(cache.expiry.size(), 1u);
}

TEST(HomeAuth, FullCacheStillRefusesAReplayAtTheLastInstantOfItsWindow) {
    // A proof stamped T passes up to now = T + 300,000. Its entry must still
    // be in the cache at that instant, even when a full cache is purged.
    NonceCache cache;
    const std::uint64_t t = k_now;
    const std::string captured = query_for(std::to_string(t), k_nonce16);
    ASSERT_TRUE(check_device_proof(k_token, captured, t, cache));
    for (std::size_t i = 1; i < NonceCache::k_capacity; ++i) {
        const std::string nonce = "fill" + std::string(12 - std::to_string(i).size(), '0') + std::to_string(i);
        ASSERT_TRUE(check_device_proof(k_token, query_for(std::to_string(t), nonce), t, cache));
    }
    ASSERT_EQ(cache.expiry.size(), NonceCache::k_capacity);
    EXPECT_FALSE(check_device_proof(k_token, captured, t + 300'000, cache));
    EXPECT_EQ(cache.expiry.size(), NonceCache::k_capacity);
}

TEST(HomeAuth, ExpiryOfAStampNearTheEndOfTimeSaturates) {
    NonceCache cache;
    const std::uint64_t max = std::numeric_limits<std::uint64_t>::max();
    ASSERT_TRUE(check_device_proof(k_token, query_for(std::to_string(max), k_nonce16), max - 10, cache));
    EXPECT_EQ(cache.expiry.at(k_nonce16), max);
}

TEST(HomeAuth, HelloQueries) {
    struct Case {
        std::optional<std::string> query;
        bool hello;
    };
    const Case cases[] = {
        {std::nullopt, false},
        {"", false},
        {"hello=1", true},
        {"a=b&hello=1&c", true},
        {"hello=2", false},
        {"hello=1x", false},
        {"hello", false},
        {"hello=1&proof=abc", false},
        {"proof=abc&hello=1", false},
        {"hello=1&ts=1&nonce=abcdefABCDEF0123", true},
    };
    for (const auto& c : cases)
        EXPECT_EQ(is_hello_query(c.query ? std::optional<std::string_view>(*c.query) : std::nullopt), c.hello)
            << c.query.value_or("<none>");
}

TEST(HomeAuth, HelloWithABadProofIsNeither) {
    NonceCache cache;
    const std::string q = "hello=1&ts=" + std::to_string(k_now) + "&nonce=" + k_nonce16 + "&proof=00";
    EXPECT_FALSE(check_device_proof(k_token, q, k_now, cache));
    EXPECT_FALSE(is_hello_query(q));
}

TEST(HomeAuth, Challenges) {
    struct Case {
        std::string text;
        std::optional<std::string> nonce;
    };
    const Case cases[] = {
        {R"({"type":"home.challenge","nonce":"abcd1234"})", "abcd1234"},
        {R"({"nonce":"abcd1234","type":"home.challenge","x":[1]})", "abcd1234"},
        {R"({"type":"home.challenge","nonce":"abc1234"})", std::nullopt},
        {R"({"type":"home.challenge","nonce":")" + std::string(64, 'a') + R"("})", std::string(64, 'a')},
        {R"({"type":"home.challenge","nonce":")" + std::string(65, 'a') + R"("})", std::nullopt},
        {R"({"type":"home.challenge","nonce":"abcd-1234"})", std::nullopt},
        {R"({"type":"home.challenge","nonce":12345678})", std::nullopt},
        {R"({"type":"home.challenge"})", std::nullopt},
        {R"({"type":"publish","nonce":"abcd1234"})", std::nullopt},
        {R"({"nonce":"abcd1234"})", std::nullopt},
        {R"(["home.challenge","abcd1234"])", std::nullopt},
        {R"({"type":"home.challenge","nonce":"abcd1234")", std::nullopt},
        {"", std::nullopt},
        // Escapes are read as JSON reads them; the last of a repeated key counts.
        {R"({"type":"home.chall\u0065nge","nonce":"abcd\u00312345"})", "abcd12345"},
        {R"({"type":"home.challenge","nonce":"zzzzzzzz","nonce":"abcd1234"})", "abcd1234"},
        {R"({"type":"home.challenge","nonce":"abcd1234","type":"ping"})", std::nullopt},
        {R"({"type":"home.challenge","nonce":"abcd1234"} x)", std::nullopt},
        {"{\"type\":\"home.challenge\",\"nonce\":\"abcd1234\",\"x\":\"\xff\"}", std::nullopt},  // not UTF-8
    };
    for (const auto& c : cases) EXPECT_EQ(read_challenge_nonce(c.text), c.nonce) << c.text;
    // A text already scanned reads the same.
    for (const auto& c : cases) {
        if (!c.nonce) continue;
        EXPECT_EQ(read_challenge_nonce(*local_server::scan_json(c.text)), c.nonce) << c.text;
    }
}

}  // namespace
}  // namespace quill::home_server
