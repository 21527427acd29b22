// The device hub: a small publish-and-subscribe relay. Every WebSocket
// client joins named topics and publishes JSON messages that the hub copies
// to every member of the topic's room, the sender included. Full clients
// proved that they know the run's token; hello clients did not and may use
// only the hello topic, with their address written into what they publish.
//
// Messages from a client (text frames holding a JSON object with `type`):
//   {"type":"subscribe","topics":[...]}     joins each valid topic
//   {"type":"unsubscribe","topics":[...]}   leaves each valid topic
//   {"type":"publish","topic":t,"data":v}   relays the text to t's room
//   {"type":"ping"}                         answers {"type":"pong"}
// Anything else is ignored without an answer. The challenge of a full
// client is answered by the connection itself (device_socket).
//
// The hub is open to the devices of one server run at a time: a start opens
// it for its run, a stop closes it (every client leaves), and a device joins
// only while its own run is the open one, checked under the hub's lock, so
// that nothing joins behind a stop or lands in a later run's hub.
//
// Thread-safe: the hub mutex guards clients, rooms and the open run together
// and is never held while waiting for the network.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "core/poison_mutex.hpp"
#include "home_server/device_queue.hpp"
#include "local_server/json_scan.hpp"

namespace quill::home_server {

inline constexpr std::string_view k_hello_topic = "quillmark-home-hello";

struct HubLimits {
    static constexpr std::size_t clients = 256;
    static constexpr std::size_t hello_clients = 16;
    static constexpr std::size_t hello_clients_per_address = 3;
    static constexpr std::size_t topics_per_client = 2048;
    static constexpr std::size_t topic_max_bytes = 512;
    static constexpr std::size_t hello_text_max_bytes = 16'384;
    // Each queued text counts as its length plus this.
    static constexpr std::uint64_t per_text_overhead = 64;
    static constexpr std::uint64_t backlog_bytes = 2'097'152;
};

// The time limits of one connection (read at each start; tests shorten them).
struct DeviceTimings {
    std::chrono::milliseconds full_client_wait{75'000};  // for the next frame of any kind
    std::chrono::milliseconds hello_idle{10'000};        // after a hello client's last text
    std::chrono::milliseconds hello_lifetime{30'000};    // a hello client's whole connection
    std::chrono::milliseconds ping_interval{30'000};     // of the send loop
};

using Backlog = std::shared_ptr<std::atomic<std::uint64_t>>;

struct DeviceClient {
    std::set<std::string> topics;
    QueueSender queue;
    Backlog backlog;  // bytes queued and not yet taken by the send loop
    bool hello = false;
    std::optional<std::string> ip;
};

using HubClients = std::map<std::uint64_t, DeviceClient>;

struct HubContents {
    HubClients clients;
    // A room exists only while it has members.
    std::unordered_map<std::string, std::unordered_set<std::uint64_t>> rooms;
    std::uint64_t open_run = 0;  // the run whose devices may join; 0 while closed
    std::uint64_t runs = 0;      // runs opened so far: each gets the next number
};

struct DeviceHub {
    std::atomic<std::uint64_t> next_id{0};  // ids are never reused in one application run
    PoisonMutex<HubContents> contents;

    static constexpr std::string_view lock_name = "device hub";
    PoisonMutex<HubContents>::Guard lock() { return contents.lock_or_panic(lock_name); }
};

// Opens the hub to the devices of a new run and gives the run's number.
std::uint64_t open_hub(DeviceHub& hub);
// Closes the hub until the next open_hub: rooms are emptied, no device
// joins, and every client is handed back (dropping them closes their
// queues; do it outside the lock). With `run`, only while that run is the
// open one (else nothing changes).
HubClients close_hub(DeviceHub& hub, std::optional<std::uint64_t> run = std::nullopt);

enum class JoinRefusal {
    full,    // 256 clients; for a hello client also 16 hello clients, or 3 from a known `ip`
    closed,  // `run` is not the open run: it stopped (or never was)
};
// The new client's id, or why it may not join.
std::expected<std::uint64_t, JoinRefusal> register_device(DeviceHub& hub, std::uint64_t run, QueueSender queue,
                                                          Backlog backlog, bool hello, std::optional<std::string> ip);
void unregister_device(DeviceHub& hub, std::uint64_t id);
// Takes the client out of every room it joined and drops it (which closes
// its queue).
void remove_device(HubContents& contents, std::uint64_t id);
void leave_room(HubContents& contents, const std::string& topic, std::uint64_t id);

// Counts the text against the client's backlog and queues it; false (the
// text not queued, the count kept) when the backlog would pass its limit.
bool queue_to_device(DeviceClient& client, const SharedText& text);
// Queues to one client under the hub lock; a refusal removes the client.
void send_to_device(DeviceHub& hub, std::uint64_t id, const SharedText& text);

// The texts of the message's `topics` array of 1 to 512 bytes, in order.
std::vector<std::string> read_topics(std::string_view topics_json);

// Handles one text message of client `id`.
void route_device_message(DeviceHub& hub, std::uint64_t id, std::string_view text);
// The same for a text already scanned (`scan` is scan_json of `text`).
void route_device_message(DeviceHub& hub, std::uint64_t id, std::string_view text,
                          const local_server::JsonScan& scan);

// {"type":"pong"}, shared by every answer.
const SharedText& pong_text();

}  // namespace quill::home_server
