// The home server's reading of the texts its devices send (home_server/
// device_connection.cpp, receive_loop): each text scanned once, a full
// client's challenge answered with the host proof, anything else routed by
// the device hub (home_server/device_hub.hpp): subscriptions, pings and
// publishes relayed to a topic's room, a hello client's publish rewritten
// with its address. What each client is sent is taken off its queue as its
// send loop does.
//
// Input: one text a line (a text holds at most 256 KiB, the connection's
// message limit); a line's first byte says who sends it: 'h' the hello
// client, anything else the full client. A third client, full, listens on
// the topics "scene" and "quillmark-home-hello". A hello client sends 12
// texts at most; with its 13th its connection ends.
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "core/strict_json.hpp"
#include "core/utf8.hpp"
#include "fuzz_target.hpp"
#include "home_server/auth.hpp"
#include "home_server/device_hub.hpp"
#include "local_server/json_scan.hpp"

namespace {

namespace hs = quill::home_server;

constexpr std::string_view k_token = "3f2a9c1e-7b4d-4e8a-9f60-1c2d3e4f5a6b";
constexpr std::string_view k_hello_ip = "192.168.1.7";
constexpr std::size_t k_message_max = 262'144;
constexpr unsigned k_hello_texts = 12;

struct Client {
    std::shared_ptr<hs::DeviceQueue> queue = std::make_shared<hs::DeviceQueue>();
    hs::Backlog backlog = std::make_shared<std::atomic<std::uint64_t>>(0);
    std::uint64_t id = 0;
    bool hello = false;
};

Client join(hs::DeviceHub& hub, std::uint64_t run, bool hello) {
    Client c;
    c.hello = hello;
    auto ip = hello ? std::optional<std::string>(k_hello_ip) : std::nullopt;
    auto id = hs::register_device(hub, run, hs::QueueSender(c.queue), c.backlog, hello, ip);
    fuzz::require(id.has_value(), "the hub takes three clients");
    c.id = *id;
    return c;
}

// The send loop: every queued text leaves, its cost given back. What the
// listener got is checked against `sent`, the text that was routed: a full
// client's publish arrives as sent, a hello client's as a JSON object whose
// data carries the hello client's address.
void drain(Client& c, const std::string_view* sent, bool from_hello) {
    bool closed = false;
    while (auto text = c.queue->try_pop(closed)) {
        c.backlog->fetch_sub((*text)->size() + hs::HubLimits::per_text_overhead);
        if (!sent) continue;
        if (!from_hello) {
            fuzz::require(**text == *sent, "a full client's publish is relayed as sent");
            continue;
        }
        const auto relayed = nlohmann::json::parse(**text, nullptr, false);
        fuzz::require(relayed.is_object() && relayed.contains("data") && relayed.at("data").is_object(),
                      "a hello publish relays an object's data");
        fuzz::require(relayed.at("data").value("src", "") == k_hello_ip, "with the sender's address as its source");
    }
    fuzz::require(c.backlog->load() == 0, "what a client was sent is all accounted for");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view input(reinterpret_cast<const char*>(data), size);
    hs::DeviceHub hub;
    const std::uint64_t run = hs::open_hub(hub);
    Client full = join(hub, run, false), hello = join(hub, run, true), listener = join(hub, run, false);
    hs::route_device_message(hub, listener.id, R"({"type":"subscribe","topics":["scene","quillmark-home-hello"]})");
    unsigned hello_texts = 0;
    bool hello_gone = false;
    while (!input.empty()) {
        const auto nl = input.find('\n');
        std::string_view line = input.substr(0, nl);
        input.remove_prefix(nl == std::string_view::npos ? input.size() : nl + 1);
        if (line.empty()) continue;
        const bool from_hello = line.front() == 'h';
        const std::string_view text = line.substr(1);
        // The connection reads UTF-8 texts of at most 256 KiB; anything else ends it.
        if (text.size() > k_message_max || !quill::is_valid_utf8(text)) continue;
        Client& sender = from_hello ? hello : full;
        if (from_hello) {
            if (hello_gone) continue;
            if (++hello_texts > k_hello_texts) {
                hs::unregister_device(hub, hello.id);
                hello_gone = true;
                continue;
            }
        }
        if (const auto scan = quill::local_server::scan_json(text)) {
            std::optional<std::string> nonce;
            if (!from_hello) nonce = hs::read_challenge_nonce(*scan);
            if (nonce) {
                fuzz::require(nonce->size() >= 8 && nonce->size() <= 64, "a challenge nonce is 8 to 64 characters");
                hs::send_to_device(hub, sender.id,
                                   std::make_shared<const std::string>(hs::proof_answer(k_token, *nonce)));
            } else {
                hs::route_device_message(hub, sender.id, text, *scan);
            }
        }
        {
            auto contents = hub.lock();
            if (auto it = contents->clients.find(sender.id); it != contents->clients.end()) {
                fuzz::require(it->second.topics.size() <= hs::HubLimits::topics_per_client, "a client's topics are capped");
                if (sender.hello)
                    for (const auto& t : it->second.topics)
                        fuzz::require(t == hs::k_hello_topic, "a hello client joins only the hello topic");
            }
            for (const auto& [topic, room] : contents->rooms) {
                fuzz::require(!room.empty(), "a room exists only while it has members");
                fuzz::require(!topic.empty() && topic.size() <= hs::HubLimits::topic_max_bytes, "a topic is 1 to 512 bytes");
            }
        }
        drain(full, nullptr, false);
        if (!hello_gone) drain(hello, nullptr, true);
        drain(listener, &text, from_hello);
    }
    return 0;
}
