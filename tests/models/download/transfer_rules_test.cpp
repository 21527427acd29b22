// The pure decisions of a transfer: resume plans, reply classes, validators,
// the resolver filter and the redirect rule.
#include <gtest/gtest.h>

#include "models/download_request.hpp"
#include "models/download_transfer.hpp"
#include "models/transfer_rules.hpp"
#include "models/url_policy.hpp"

namespace {

using namespace quill::models;
using quill::net::parse_ip_literal;

// The arguments are the partial file's length, whether a checksum is expected, and the stored
// validator. An empty partial file gives no plan, whatever else is known. Without a checksum the
// validator must travel along as If-Range, and with neither of them the old bytes cannot be
// vouched for, so there is no plan.
TEST(ResumePlan, WhatVouchesForAPartialFile) {
    EXPECT_EQ(resume_plan(0, true, "\"v1\""), std::nullopt);
    EXPECT_EQ(resume_plan(1'000'000'000, true, std::nullopt), (ResumePlan{1'000'000'000, std::nullopt}));
    EXPECT_EQ(resume_plan(10, true, "\"v1\""), (ResumePlan{10, std::nullopt}));  // the checksum wins; no If-Range
    EXPECT_EQ(resume_plan(10, false, "\"v1\""), (ResumePlan{10, "\"v1\""}));
    EXPECT_EQ(resume_plan(10, false, std::nullopt), std::nullopt);
}

TEST(ClassifyReply, Table) {
    struct Row {
        long status;
        std::optional<std::string_view> range;
        std::uint64_t offset;
        bool checksum;
        ReplyClass expected;
    };
    const Row rows[] = {
        {416, "bytes */100", 100, true, ReplyClass::complete},
        {416, "  bytes */ 100 ", 100, true, ReplyClass::complete},
        {416, "bytes */101", 100, true, ReplyClass::refetch},
        {416, "bytes */100", 100, false, ReplyClass::refetch},
        {416, std::nullopt, 100, true, ReplyClass::refetch},
        {416, "items */100", 100, true, ReplyClass::refetch},
        {416, "bytes */x", 100, true, ReplyClass::refetch},
        {200, std::nullopt, 0, false, ReplyClass::accept},
        {204, std::nullopt, 0, true, ReplyClass::accept},
        {404, std::nullopt, 0, true, ReplyClass::failure},
        {416, "bytes */100", 0, true, ReplyClass::failure},
        {206, "bytes 100-199/200", 100, false, ReplyClass::accept},
        {206, " bytes 100 -199/200", 100, true, ReplyClass::accept},
        {206, "bytes 0-199/200", 100, true, ReplyClass::refetch},
        {206, std::nullopt, 100, true, ReplyClass::refetch},
        {206, "bytes x-199/200", 100, true, ReplyClass::refetch},
        {200, std::nullopt, 100, false, ReplyClass::restart},
        {503, std::nullopt, 100, false, ReplyClass::failure},
        {302, std::nullopt, 100, false, ReplyClass::failure},
    };
    for (const Row& row : rows) {
        EXPECT_EQ(classify_reply(row.status, row.range, row.offset, row.checksum), row.expected)
            << row.status << " " << row.range.value_or("<none>") << " at " << row.offset;
    }
}

TEST(PickValidator, StrongEtagThenLastModified) {
    EXPECT_EQ(pick_validator(" \"abc\" ", "Tue, 01 Jan 2030 00:00:00 GMT"), "\"abc\"");
    // A weak ETag does not promise identical bytes, so Last-Modified is taken in its place.
    // Surrounding blanks are trimmed from both headers.
    EXPECT_EQ(pick_validator("  W/\"abc\"", " Tue, 01 Jan 2030 00:00:00 GMT "), "Tue, 01 Jan 2030 00:00:00 GMT");
    EXPECT_EQ(pick_validator("W/\"abc\"", std::nullopt), std::nullopt);
    EXPECT_EQ(pick_validator(std::nullopt, std::nullopt), std::nullopt);
    EXPECT_EQ(validator_path("/m/a.gguf.part"), "/m/a.gguf.part.validator");
}

TEST(KeepPublicAddresses, OrderKept) {
    std::vector<quill::net::IpAddress> in{*parse_ip_literal("10.0.0.5"), *parse_ip_literal("203.0.113.9"),
                                          *parse_ip_literal("::1"), *parse_ip_literal("2001:db8::7")};
    auto out = keep_public_addresses(in);
    ASSERT_EQ(out.size(), 2u);
    EXPECT_EQ(quill::net::to_string(out[0]), "203.0.113.9");
    EXPECT_EQ(quill::net::to_string(out[1]), "2001:db8::7");
}

TEST(ResolveDownloadHost, FiltersNotedNames) {
    Resolver resolver = [](const std::string& name) -> quill::Result<std::vector<quill::net::IpAddress>> {
        // host_key() brings "INSIDE.test." to "inside.test", so the resolver answers for either
        // spelling.
        const std::string host = host_key(name);
        if (host == "content.test") return std::vector{*parse_ip_literal("10.0.0.5"), *parse_ip_literal("203.0.113.9")};
        if (host == "inside.test") return std::vector{*parse_ip_literal("10.0.0.5")};
        return quill::fail("no such host");
    };
    DownloadHostSet hosts{"content.test", "inside.test"};
    auto mixed = resolve_download_host("content.test", hosts, resolver);
    ASSERT_TRUE(mixed.has_value());
    ASSERT_EQ(mixed->size(), 1u);
    EXPECT_EQ(quill::net::to_string(mixed->front()), "203.0.113.9");
    // The noted name matches despite the capitals and the trailing dot, while the message quotes
    // the host as it was given. No address is left after filtering, which is an error and not an
    // empty list.
    EXPECT_EQ(resolve_download_host("INSIDE.test.", hosts, resolver).error(),
              "INSIDE.test. is on this computer or a private network, which model downloads may not use");
    EXPECT_EQ(resolve_download_host("gone.test", hosts, resolver).error(), "no such host");
    // A name nobody noted (a proxy) is not filtered.
    EXPECT_EQ(resolve_download_host("content.test", {}, resolver)->size(), 2u);
}

TEST(CheckRedirect, NineAreFollowedTheTenthFails) {
    DownloadHostSet hosts;
    std::vector<quill::net::Url> visited;
    auto next = *quill::net::parse_url("https://cdn.other.test/x");
    // The list already includes the URL being checked, so the last round passes with nine entries.
    // The same URL repeats throughout, which shows that the count decides and not a search for
    // loops.
    for (int i = 0; i < 9; ++i) {
        visited.push_back(next);
        ASSERT_TRUE(check_redirect(next, visited, false, hosts).has_value()) << i;
    }
    // The tenth entry is refused, though the host itself is allowed and was noted by the earlier
    // calls.
    visited.push_back(next);
    EXPECT_EQ(check_redirect(next, visited, false, hosts).error(), "too many redirects");
    EXPECT_TRUE(hosts.contains("cdn.other.test"));

    // A refused host must not be added to the set of download hosts.
    DownloadHostSet none;
    EXPECT_EQ(check_redirect(*quill::net::parse_url("https://[::1]/x"), {next}, false, none).error(),
              "redirected to a host model downloads may not use ([::1])");
    EXPECT_TRUE(none.empty());
}

TEST(DownloadRequest, DecodesWithDefaults) {
    // The unknown field "extra" is ignored, and the absent optional fields take their defaults.
    auto r = quill::json::decode<DownloadRequest>(
        quill::json::Json::parse(R"({"url":"https://hub.example/a","file":"a.gguf","extra":1})"));
    ASSERT_TRUE(r.has_value()) << r.error();
    EXPECT_FALSE(r->custom);
    EXPECT_FALSE(r->sha256 || r->token);
    EXPECT_EQ(quill::json::decode<DownloadRequest>(quill::json::Json::parse(R"({"url":"u"})")).error(),
              "missing field `file`");
    // A checksum of blanks counts as none, so it cannot vouch for a partial file. A real one is
    // trimmed and put in lower case before use.
    DownloadRequest blank{"u", "f", "  \t", false, std::nullopt};
    EXPECT_FALSE(has_expected_checksum(blank));
    blank.sha256 = "  ABCdef \n";
    EXPECT_EQ(expected_checksum(blank), "abcdef");
}

TEST(DlEvent, JsonShapes) {
    EXPECT_EQ(to_json(DlChecking{5, 10}).dump(), R"({"type":"checking","received":5,"total":10})");
    // An unknown total is written as null, so the key is present in every progress event.
    EXPECT_EQ(to_json(DlProgress{5, std::nullopt}).dump(), R"({"type":"progress","received":5,"total":null})");
    // The largest 64-bit count must come out digit for digit; a double could not hold it exactly.
    EXPECT_EQ(to_json(DlProgress{18446744073709551615ull, 1}).dump(),
              R"({"type":"progress","received":18446744073709551615,"total":1})");
    EXPECT_EQ(to_json(DlDone{"a.gguf"}).dump(), R"({"type":"done","file":"a.gguf"})");
    EXPECT_EQ(to_json(DlCancelled{"a.gguf"}).dump(), R"({"type":"cancelled","file":"a.gguf"})");
    EXPECT_EQ(to_json(DlError{"m"}).dump(), R"({"type":"error","message":"m"})");
}

}  // namespace
