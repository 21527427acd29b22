// The hub on its own: registration caps, rooms, the hello rules, the
// backlog limit and relaying one shared buffer to every member.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "home_server/device_hub.hpp"

namespace quill::home_server {
namespace {

struct TestClient {
    std::shared_ptr<DeviceQueue> queue = std::make_shared<DeviceQueue>();
    Backlog backlog = std::make_shared<std::atomic<std::uint64_t>>(0);
    std::optional<std::uint64_t> id;

    std::vector<SharedText> take() {
        std::vector<SharedText> out;
        bool closed = false;
        while (auto t = queue->try_pop(closed)) out.push_back(*t);
        return out;
    }
    std::vector<std::string> texts() {
        std::vector<std::string> out;
        for (const auto& t : take()) out.push_back(*t);
        return out;
    }
    // Takes the next text, if any, to learn it.
    bool closed() {
        bool c = false;
        (void)queue->try_pop(c);
        return c;
    }
};

class Hub : public ::testing::Test {
protected:
    TestClient& join(bool hello = false, std::optional<std::string> ip = "127.0.0.5") {
        auto& c = clients.emplace_back(std::make_unique<TestClient>());
        if (auto id = register_device(hub, run, QueueSender(c->queue), c->backlog, hello, std::move(ip))) c->id = *id;
        return *c;
    }
    void say(const TestClient& c, std::string_view text) { route_device_message(hub, *c.id, text); }
    std::size_t rooms() { return hub.lock()->rooms.size(); }
    std::size_t topics_of(const TestClient& c) { return hub.lock()->clients.at(*c.id).topics.size(); }

    DeviceHub hub;
    std::uint64_t run = open_hub(hub);
    std::vector<std::unique_ptr<TestClient>> clients;
};

constexpr std::string_view k_publish = R"({"type":"publish","topic":"t","data":{"n":1}})";

TEST_F(Hub, PublishReachesJoinedMembersOnlyAndComesBack) {
    auto& a = join();
    auto& b = join();
    auto& outsider = join();
    say(a, k_publish);  // not joined yet
    EXPECT_TRUE(a.take().empty());
    say(a, R"({"type":"subscribe","topics":["t"]})");
    say(b, R"({"type":"subscribe","topics":["t","u"]})");
    EXPECT_EQ(rooms(), 2u);
    say(a, k_publish);
    const auto to_a = a.take();
    const auto to_b = b.take();
    ASSERT_EQ(to_a.size(), 1u);
    ASSERT_EQ(to_b.size(), 1u);
    EXPECT_EQ(*to_a[0], k_publish);      // a full client's text goes on unchanged
    EXPECT_EQ(to_a[0].get(), to_b[0].get());  // one shared buffer for every member
    EXPECT_TRUE(outsider.take().empty());
    say(b, R"({"type":"unsubscribe","topics":["u"]})");
    EXPECT_EQ(rooms(), 1u);
    unregister_device(hub, *a.id);
    unregister_device(hub, *b.id);
    EXPECT_EQ(rooms(), 0u);
    EXPECT_TRUE(a.closed());
}

TEST_F(Hub, PingAndIgnoredMessages) {
    auto& a = join();
    for (std::string_view text : {R"({"type":"nope"})", "not json", "[1,2]", R"({"type":5})", R"({"topics":["t"]})",
                                  R"({"type":"publish","topic":7})", R"({"type":"subscribe","topics":"t"})"})
        say(a, text);
    EXPECT_TRUE(a.take().empty());
    EXPECT_EQ(rooms(), 0u);
    say(a, R"({"type":"ping"})");
    EXPECT_EQ(a.texts(), std::vector<std::string>{R"({"type":"pong"})"});
}

TEST_F(Hub, TopicsOfWrongLengthAreSkippedAndTheCapHolds) {
    auto& a = join();
    say(a, R"({"type":"subscribe","topics":["", ")" + std::string(513, 'x') + R"(", ")" + std::string(512, 'y') +
               R"(", 5, "ok"]})");
    EXPECT_EQ(topics_of(a), 2u);
    nlohmann::json many = {{"type", "subscribe"}, {"topics", nlohmann::json::array()}};
    for (int i = 0; i < 3000; ++i) many["topics"].push_back("topic-" + std::to_string(i));
    say(a, many.dump());
    EXPECT_EQ(topics_of(a), 2048u);
    EXPECT_EQ(rooms(), 2048u);
    auto joined = hub.lock()->clients.at(*a.id).topics;
    EXPECT_TRUE(joined.contains("topic-2045"));  // the first ones in array order
    EXPECT_FALSE(joined.contains("topic-2046"));
}

TEST_F(Hub, HelloClientsUseTheHelloTopicOnly) {
    auto& hello = join(true, "127.0.0.7");
    auto& full = join();
    say(full, R"({"type":"subscribe","topics":["quillmark-home-hello"]})");
    say(hello, R"({"type":"subscribe","topics":["quillmark-home-hello","other"]})");  // mixed: ignored whole
    say(hello, R"({"type":"subscribe","topics":[]})");
    EXPECT_EQ(hub.lock()->clients.at(*hello.id).topics.size(), 0u);
    say(hello, R"({"type":"subscribe","topics":["quillmark-home-hello"]})");
    EXPECT_EQ(hub.lock()->clients.at(*hello.id).topics.size(), 1u);

    say(hello, R"({"type":"publish","topic":"quillmark-home-hello","data":{"src":"10.9.9.9","z":1,"a":{"y":2,"b":3}},"extra":true})");
    const std::string expected =
        R"({"data":{"a":{"b":3,"y":2},"src":"127.0.0.7","z":1},"extra":true,"topic":"quillmark-home-hello","type":"publish"})";
    EXPECT_EQ(full.texts(), std::vector<std::string>{expected});
    EXPECT_EQ(hello.texts(), std::vector<std::string>{expected});

    say(hello, R"({"type":"publish","topic":"quillmark-home-hello","data":[1]})");  // data must be an object
    std::string big = R"({"type":"publish","topic":"quillmark-home-hello","data":{"pad":")" +
                      std::string(16'384, 'p') + R"("}})";
    say(hello, big);  // over 16,384 bytes
    EXPECT_TRUE(full.take().empty());
    say(hello, R"({"type":"home.challenge","nonce":"abcd1234"})");  // a hello client gets no proof
    EXPECT_TRUE(hello.take().empty());
}

TEST_F(Hub, HelloClientOfUnknownAddressLosesItsSrc) {
    auto& hello = join(true, std::nullopt);
    say(hello, R"({"type":"subscribe","topics":["quillmark-home-hello"]})");
    say(hello, R"({"type":"publish","topic":"quillmark-home-hello","data":{"src":"spoof"}})");
    EXPECT_EQ(hello.texts(), std::vector<std::string>{R"({"data":{},"topic":"quillmark-home-hello","type":"publish"})"});
}

// A text nested deeper than the strict reader goes is no message: neither
// relayed nor parsed further, whoever sends it.
TEST_F(Hub, TextsNestedTooDeepAreIgnored) {
    auto& full = join();
    auto& hello = join(true);
    auto& listener = join();
    say(full, R"({"type":"subscribe","topics":["t"]})");
    say(hello, R"({"type":"subscribe","topics":["quillmark-home-hello"]})");
    say(listener, R"({"type":"subscribe","topics":["t","quillmark-home-hello"]})");
    const std::string deep = std::string(600, '[') + std::string(600, ']');
    say(full, R"({"type":"publish","topic":"t","data":)" + deep + "}");
    say(hello, R"({"type":"publish","topic":"quillmark-home-hello","data":{"x":)" + deep + "}}");
    say(full, R"({"type":"subscribe","topics":["u",)" + deep + "]}");
    EXPECT_TRUE(listener.take().empty());
    EXPECT_EQ(topics_of(full), 1u);
    say(full, k_publish);  // the hub still serves the client
    EXPECT_EQ(listener.texts(), std::vector<std::string>{std::string(k_publish)});
}

TEST_F(Hub, RegistrationCaps) {
    for (int i = 0; i < 3; ++i) EXPECT_TRUE(join(true, "127.0.0.8").id);
    EXPECT_FALSE(join(true, "127.0.0.8").id);  // a fourth hello client from one address
    for (int i = 0; i < 13; ++i) EXPECT_TRUE(join(true, "10.0.0." + std::to_string(i)).id);
    EXPECT_FALSE(join(true, "10.1.1.1").id);  // the 17th hello client
    while (hub.lock()->clients.size() < 256) ASSERT_TRUE(join(false).id);
    EXPECT_FALSE(join(false).id);  // the 257th device
    const auto first = *clients.front()->id;
    unregister_device(hub, first);
    auto& again = join(false);
    ASSERT_TRUE(again.id);
    EXPECT_GT(*again.id, first);  // ids are never reused
}

// Only the open run's devices join: none before the first open, none of a
// closed run, none of an earlier run once a later one is open; a full hub
// and a closed one refuse for their own reasons.
TEST(HubRuns, ADeviceJoinsOnlyWhileItsOwnRunIsTheOpenOne) {
    DeviceHub hub;
    auto try_join = [&hub](std::uint64_t run) {
        return register_device(hub, run, QueueSender(std::make_shared<DeviceQueue>()),
                               std::make_shared<std::atomic<std::uint64_t>>(0), false, std::nullopt);
    };
    auto refusal = [&try_join](std::uint64_t run) -> std::optional<JoinRefusal> {
        const auto joined = try_join(run);
        if (joined) return std::nullopt;
        return joined.error();
    };
    EXPECT_EQ(refusal(0), JoinRefusal::closed);
    EXPECT_EQ(refusal(1), JoinRefusal::closed);  // never opened
    const std::uint64_t first = open_hub(hub);
    EXPECT_EQ(refusal(0), JoinRefusal::closed);
    ASSERT_TRUE(try_join(first));
    EXPECT_TRUE(close_hub(hub, first + 1).empty());  // another run's close changes nothing
    ASSERT_TRUE(try_join(first));
    EXPECT_EQ(close_hub(hub).size(), 2u);
    EXPECT_EQ(refusal(first), JoinRefusal::closed);  // behind the stop
    const std::uint64_t second = open_hub(hub);
    EXPECT_NE(second, first);
    EXPECT_EQ(refusal(first), JoinRefusal::closed);  // the stopped run into the next one
    while (hub.lock()->clients.size() < HubLimits::clients) ASSERT_TRUE(try_join(second));
    EXPECT_EQ(refusal(second), JoinRefusal::full);
    EXPECT_EQ(refusal(first), JoinRefusal::closed);
    EXPECT_EQ(close_hub(hub, second).size(), HubLimits::clients);
    EXPECT_EQ(refusal(second), JoinRefusal::closed);
}

TEST_F(Hub, ClosingTheHubEmptiesItAndEveryQueueClosesWithWhatWasQueued) {
    auto& a = join();
    auto& b = join();
    say(a, R"({"type":"subscribe","topics":["t"]})");
    say(b, R"({"type":"subscribe","topics":["t","u"]})");
    say(a, k_publish);
    auto leaving = close_hub(hub);
    EXPECT_EQ(leaving.size(), 2u);
    EXPECT_EQ(hub.lock()->clients.size(), 0u);
    EXPECT_EQ(rooms(), 0u);
    EXPECT_FALSE(a.closed());  // handed back, not yet dropped
    leaving.clear();
    EXPECT_EQ(b.texts(), std::vector<std::string>{std::string(k_publish)});
    EXPECT_TRUE(a.closed());
    EXPECT_TRUE(b.closed());
    say(a, R"({"type":"ping"})");  // a message of a client gone with the hub is nothing
    EXPECT_TRUE(a.take().empty());
}

TEST_F(Hub, AClientTooFarBehindIsRemovedWhileOthersKeepReceiving) {
    auto& slow = join();
    auto& fast = join();
    say(slow, R"({"type":"subscribe","topics":["t"]})");
    say(fast, R"({"type":"subscribe","topics":["t"]})");
    const std::string text = R"({"type":"publish","topic":"t","data":")" + std::string(100'000, 'd') + R"("})";
    const std::uint64_t cost = text.size() + 64;
    const std::uint64_t fits = HubLimits::backlog_bytes / cost;
    for (std::uint64_t i = 0; i < fits; ++i) {
        say(fast, text);
        fast.take();  // the fast one keeps reading: its send loop lowers its backlog
        fast.backlog->fetch_sub(cost);
    }
    EXPECT_TRUE(hub.lock()->clients.contains(*slow.id));
    say(fast, text);  // one more than the slow one's backlog takes
    EXPECT_FALSE(hub.lock()->clients.contains(*slow.id));
    EXPECT_EQ(slow.take().size(), fits);  // what was queued before stays for the send loop
    EXPECT_TRUE(slow.closed());
    EXPECT_EQ(fast.take().size(), 1u);
    say(fast, text);
    EXPECT_EQ(fast.take().size(), 1u);
    EXPECT_EQ(rooms(), 1u);
}

}  // namespace
}  // namespace quill::home_server
