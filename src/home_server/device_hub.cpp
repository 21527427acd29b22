/*
 * Keeps the table of connected devices and the rooms that map a topic to its members' ids, and
 * relays texts between them. Functions given a DeviceHub take its lock, while helpers given the
 * contents or a client run with that lock already held. A device's message is scanned and checked,
 * then queued to the members of its room; the socket writes happen later, in each connection's
 * send loop. Membership is stored twice, in the client's topics and in the rooms, and both sides
 * must change together.
 */
#include "home_server/device_hub.hpp"

#include <nlohmann/json.hpp>

#include "core/log.hpp"
#include "home_server/log_target.hpp"
#include "local_server/json_scan.hpp"

namespace quill::home_server {
namespace {

bool valid_topic(std::string_view topic) { return !topic.empty() && topic.size() <= HubLimits::topic_max_bytes; }

// A hello client may only name the hello topic: for "publish" its `topic`,
// for the others every element of a non-empty `topics` array.
bool hello_message_allowed(std::string_view type, std::string_view text, const local_server::JsonScan& scan) {
    // Only topic messages come through here, so a hello client's ping is not held to this limit.
    if (text.size() > HubLimits::hello_text_max_bytes) return false;
    if (type == "publish") {
        const auto topic = scan.member("topic");
        const auto decoded = topic ? local_server::decode_json_string(*topic) : std::nullopt;
        return decoded && *decoded == k_hello_topic;
    }
    const auto topics = scan.member("topics");
    if (!topics) return false;
    const auto array = nlohmann::json::parse(*topics, nullptr, false);
    if (array.is_discarded() || !array.is_array() || array.empty()) return false;
    // One foreign or non-string element refuses the whole message, whereas read_topics merely
    // skips bad elements.
    for (const auto& e : array)
        if (!e.is_string() || e.get_ref<const std::string&>() != k_hello_topic) return false;
    return true;
}

// The hello client's publish as relayed: `data` must be an object; its
// `src` is the client's address (removed when unknown); every object's keys
// in byte order, compact.
std::optional<std::string> rewrite_hello_publish(std::string_view text, const std::optional<std::string>& ip) {
    auto message = nlohmann::json::parse(text, nullptr, false);  // std::map objects: keys in byte order
    if (message.is_discarded() || !message.is_object()) return std::nullopt;
    const auto data = message.find("data");
    if (data == message.end() || !data->is_object()) return std::nullopt;
    // Overwrites whatever `src` the client wrote itself, so receivers see the address the server
    // recorded.
    if (ip) (*data)["src"] = *ip;
    else data->erase("src");
    return message.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// Queues the text to every member of the room; members that fall too far
// behind are removed.
void publish(HubContents& hub, const std::string& topic, const SharedText& text) {
    const auto room = hub.rooms.find(topic);
    if (room == hub.rooms.end()) return;
    // Removal waits until the loop is over: remove_device erases from this very set, and may erase
    // the room, which would break the iteration.
    std::vector<std::uint64_t> behind;
    for (std::uint64_t member : room->second) {
        const auto client = hub.clients.find(member);
        if (client != hub.clients.end() && !queue_to_device(client->second, text)) behind.push_back(member);
    }
    for (std::uint64_t member : behind) {
        log::warn(k_log_target, "[home-server] a device fell too far behind; disconnecting it");
        remove_device(hub, member);
    }
}

}  // namespace

const SharedText& pong_text() {
    static const SharedText pong = std::make_shared<const std::string>(R"({"type":"pong"})");
    return pong;
}

std::uint64_t open_hub(DeviceHub& hub) {
    auto contents = hub.lock();
    // Zero means closed, so a run's id must never be zero.
    contents->open_run = ++contents->runs;
    return contents->open_run;
}

HubClients close_hub(DeviceHub& hub, std::optional<std::uint64_t> run) {
    HubClients leaving;
    auto contents = hub.lock();
    // A late close from an older run must not touch its successor: once run 2 is open, closing run
    // 1 returns an empty table and leaves run 2's devices alone. Without a run, whichever is open
    // gets closed.
    if (run && *run != contents->open_run) return leaving;
    contents->open_run = 0;
    contents->rooms.clear();
    // The clients are handed out rather than destroyed here, so their queues close after the lock
    // is released.
    leaving.swap(contents->clients);
    return leaving;
}

std::expected<std::uint64_t, JoinRefusal> register_device(DeviceHub& hub, std::uint64_t run, QueueSender queue,
                                                          Backlog backlog, bool hello, std::optional<std::string> ip) {
    auto contents = hub.lock();
    // Zero needs its own test, because a closed hub holds zero as its open run and would otherwise
    // match.
    if (run == 0 || run != contents->open_run) return std::unexpected(JoinRefusal::closed);
    if (contents->clients.size() >= HubLimits::clients) return std::unexpected(JoinRefusal::full);
    if (hello) {
        std::size_t hellos = 0, same_ip = 0;
        for (const auto& [_, c] : contents->clients) {
            if (!c.hello) continue;
            ++hellos;
            // A client with an unknown address counts towards the hello total but not towards any
            // address's share.
            if (ip && c.ip == ip) ++same_ip;
        }
        if (hellos >= HubLimits::hello_clients) return std::unexpected(JoinRefusal::full);
        if (ip && same_ip >= HubLimits::hello_clients_per_address) return std::unexpected(JoinRefusal::full);
    }
    // fetch_add returns the old value, so a counter at 4 gives id 5. Ids are not reused while the
    // counter runs, so a late call for a removed device finds nothing.
    const std::uint64_t id = hub.next_id.fetch_add(1, std::memory_order_relaxed) + 1;
    contents->clients.emplace(id, DeviceClient{{}, std::move(queue), std::move(backlog), hello, std::move(ip)});
    return id;
}

void unregister_device(DeviceHub& hub, std::uint64_t id) {
    auto contents = hub.lock();
    remove_device(*contents, id);
}

void leave_room(HubContents& contents, const std::string& topic, std::uint64_t id) {
    const auto room = contents.rooms.find(topic);
    if (room == contents.rooms.end()) return;
    room->second.erase(id);
    // Dropping empty rooms keeps the map from growing with topics nobody holds.
    if (room->second.empty()) contents.rooms.erase(room);
}

void remove_device(HubContents& contents, std::uint64_t id) {
    const auto it = contents.clients.find(id);
    if (it == contents.clients.end()) return;
    // leave_room changes only the rooms, so walking the client's own topics here is safe from
    // invalidation.
    for (const auto& topic : it->second.topics) leave_room(contents, topic, id);
    contents.clients.erase(it);  // closes the client's queue
}

bool queue_to_device(DeviceClient& client, const SharedText& text) {
    const std::uint64_t cost = text->size() + HubLimits::per_text_overhead;
    // Counted before the push, so that the send loop, which subtracts the same sum when it pops,
    // cannot take the unsigned counter below zero. On false the cost stays counted and the text is
    // not queued, so callers remove the device.
    const std::uint64_t backlog = client.backlog->fetch_add(cost, std::memory_order_acq_rel) + cost;
    if (backlog > HubLimits::backlog_bytes) return false;
    client.queue.push(text);
    return true;
}

void send_to_device(DeviceHub& hub, std::uint64_t id, const SharedText& text) {
    auto contents = hub.lock();
    const auto it = contents->clients.find(id);
    if (it == contents->clients.end()) return;
    // Removal destroys the client, so neither `it` nor a reference to it may be used afterwards.
    if (!queue_to_device(it->second, text)) remove_device(*contents, id);
}

std::vector<std::string> read_topics(std::string_view topics_json) {
    std::vector<std::string> out;
    const auto array = nlohmann::json::parse(topics_json, nullptr, false);
    // Malformed JSON yields a discarded value instead of an exception, and the empty list makes
    // the message do nothing.
    if (array.is_discarded() || !array.is_array()) return out;
    for (const auto& e : array)
        if (e.is_string() && valid_topic(e.get_ref<const std::string&>())) out.push_back(e.get<std::string>());
    return out;
}

void route_device_message(DeviceHub& hub, std::uint64_t id, std::string_view text) {
    if (const auto scan = local_server::scan_json(text)) route_device_message(hub, id, text, *scan);
}

void route_device_message(DeviceHub& hub, std::uint64_t id, std::string_view text,
                          const local_server::JsonScan& scan) {
    if (!scan.is_object) return;
    std::string type;
    if (const auto raw = scan.member("type"))
        if (auto decoded = local_server::decode_json_string(*raw)) type = std::move(*decoded);
    const bool topic_message = type == "subscribe" || type == "unsubscribe" || type == "publish";
    // Unknown types leave before the lock is taken, so they never hold up other devices.
    if (!topic_message && type != "ping") return;

    auto contents = hub.lock();
    const auto it = contents->clients.find(id);
    if (it == contents->clients.end()) return;
    DeviceClient& client = it->second;
    if (client.hello && topic_message && !hello_message_allowed(type, text, scan)) return;

    if (type == "ping") {
        if (!queue_to_device(client, pong_text())) remove_device(*contents, id);
        return;
    }
    if (type == "subscribe" || type == "unsubscribe") {
        const auto raw = scan.member("topics");
        if (!raw) return;
        for (auto& topic : read_topics(*raw)) {
            if (type == "unsubscribe") {
                client.topics.erase(topic);
                leave_room(*contents, topic, id);
                continue;
            }
            // Topics joined earlier in the list stay joined. With one place free and new topics a,
            // b and c, a is joined and the loop ends at b.
            if (client.topics.size() >= HubLimits::topics_per_client) break;
            // The room must be filled first, since the next line moves the topic's string away.
            contents->rooms[topic].insert(id);
            client.topics.insert(std::move(topic));
        }
        return;
    }
    // publish
    const auto raw_topic = scan.member("topic");
    if (!raw_topic) return;
    const auto topic = local_server::decode_json_string(*raw_topic);
    if (!topic) return;
    // A device can publish only to a topic it has joined, so it also receives its own text back.
    if (!client.topics.contains(*topic) || !contents->rooms.contains(*topic)) return;
    SharedText relayed;
    if (client.hello) {
        auto rewritten = rewrite_hello_publish(text, client.ip);
        if (!rewritten) return;
        relayed = std::make_shared<const std::string>(std::move(*rewritten));
    } else {
        // A full client's text is relayed byte for byte; this one copy is shared by all receivers'
        // queues.
        relayed = std::make_shared<const std::string>(text);
    }
    // Must stay the last step: the sender is in the room too, and if it is too far behind, this
    // removes it and leaves `client` dangling.
    publish(*contents, *topic, relayed);
}

}  // namespace quill::home_server
