#include <gtest/gtest.h>

#include "net/ip_address.hpp"

namespace {

using quill::net::is_non_public_address;
using quill::net::parse_ip_literal;

TEST(NonPublicAddress, Table) {
    struct Row {
        const char* address;
        bool non_public;
    };
    const Row rows[] = {
        {"0.0.0.0", true},           {"0.255.255.255", true},     {"127.0.0.1", true},
        {"127.255.255.254", true},   {"10.0.0.5", true},          {"10.255.255.255", true},
        {"11.0.0.1", false},         {"172.15.0.1", false},       {"172.16.0.1", true},
        {"172.31.255.255", true},    {"172.32.0.1", false},       {"192.168.1.1", true},
        {"192.167.1.1", false},      {"192.169.0.1", false},      {"169.254.1.1", true},
        {"169.253.1.1", false},      {"255.255.255.255", true},   {"198.17.255.255", false},
        {"198.18.0.0", true},        {"198.19.255.255", true},    {"198.20.0.0", false},
        {"100.63.255.255", false},   {"100.64.0.0", true},        {"100.127.255.255", true},
        {"100.128.0.0", false},      {"224.0.0.1", false},        {"239.255.255.255", false},
        {"240.0.0.1", true},         {"203.0.113.7", false},      {"8.8.8.8", false},
        {"::", true},                {"::1", true},               {"::2", false},
        {"::ffff:127.0.0.1", true},  {"::ffff:8.8.8.8", false},   {"::ffff:10.0.0.1", true},
        {"64:ff9b::a00:1", true},    {"64:ff9b::808:808", false}, {"64:ff9b:1::a00:1", false},
        {"2002:c0a8:0101::", true},  {"2002:0808:0808::", false}, {"2002:7f00:1::1", true},
        {"fc00::1", true},           {"fdff:ffff::1", true},      {"fe00::1", false},
        {"fe80::1", true},           {"febf::1", true},           {"fec0::1", true},
        {"feff:ffff::1", true},      {"ff02::1", false},          {"2001:db8::1", false},
        {"2606:4700::1111", false},
    };
    for (const Row& row : rows) {
        auto ip = parse_ip_literal(row.address);
        ASSERT_TRUE(ip.has_value()) << row.address;
        EXPECT_EQ(is_non_public_address(*ip), row.non_public) << row.address;
    }
}

TEST(IpLiteral, StrictForms) {
    EXPECT_TRUE(parse_ip_literal("203.0.113.7"));
    EXPECT_TRUE(parse_ip_literal("::ffff:10.0.0.1"));
    EXPECT_FALSE(parse_ip_literal("0x7f.1"));  // browser forms are the URL parser's business
    EXPECT_FALSE(parse_ip_literal("127.1"));
    EXPECT_FALSE(parse_ip_literal("[::1]"));
    EXPECT_FALSE(parse_ip_literal("hub.example"));
    EXPECT_FALSE(parse_ip_literal(""));
    EXPECT_EQ(quill::net::to_string(*parse_ip_literal("2001:0db8:0:0::1")), "2001:db8::1");
}

}  // namespace
