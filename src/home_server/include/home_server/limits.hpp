// Admission limits of the home server's listener. It listens on every IPv4
// interface, so anything on the local network can connect: every accepted
// connection first takes a place in a small pool of not-yet-admitted
// connections, must become an admitted WebSocket within the deadline, and
// then holds a place in a larger pool until it closes. Both pools also cap
// the places of any one peer address. Refusals are counted and reported in
// at most one warning per minute.
//
// Thread-safe.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace quill::home_server {

using SteadyNow = std::function<std::chrono::steady_clock::time_point()>;

class AdmissionPool;

// One place in one pool for one peer address; dropping it gives it back.
class AdmissionSlot {
public:
    AdmissionSlot(AdmissionSlot&& other) noexcept = default;
    AdmissionSlot& operator=(AdmissionSlot&& other) noexcept;
    ~AdmissionSlot();

private:
    friend std::optional<AdmissionSlot> admit_peer(const std::shared_ptr<AdmissionPool>& pool,
                                                   const std::string& address);
    AdmissionSlot(std::shared_ptr<AdmissionPool> pool, std::string address)
        : pool_(std::move(pool)), address_(std::move(address)) {}
    void release();

    std::shared_ptr<AdmissionPool> pool_;
    std::string address_;
};

class AdmissionPool {
public:
    // `now` is the clock of the report's rate limit (the seam for tests).
    AdmissionPool(std::string label, std::size_t total_cap, std::size_t per_address_cap, SteadyNow now = {});

    const std::string& label() const { return label_; }
    std::size_t taken() const;
    // The places `address` holds (0 when it has no entry).
    std::size_t held_by(const std::string& address) const;
    // Addresses with an entry.
    std::size_t addresses() const;

private:
    friend std::optional<AdmissionSlot> admit_peer(const std::shared_ptr<AdmissionPool>& pool,
                                                   const std::string& address);
    friend class AdmissionSlot;
    void refused();

    const std::string label_;
    const std::size_t total_cap_, per_address_cap_;
    const SteadyNow now_;

    mutable std::mutex mutex_;
    std::size_t taken_ = 0;                            // guarded by mutex_
    std::map<std::string, std::size_t> per_address_;  // guarded by mutex_; no zero entries

    std::atomic<std::uint64_t> unreported_{0};
    std::mutex report_mutex_;
    std::optional<std::chrono::steady_clock::time_point> last_report_;  // guarded by report_mutex_
};

// A place for `address`, or none when the pool or the address is full (the
// refusal is counted and perhaps reported).
std::optional<AdmissionSlot> admit_peer(const std::shared_ptr<AdmissionPool>& pool, const std::string& address);

// The two pools of one server run.
struct AdmissionPools {
    std::shared_ptr<AdmissionPool> unadmitted;  // 32 in total, 4 per address
    std::shared_ptr<AdmissionPool> admitted;    // 64 in total, 16 per address
};
AdmissionPools make_admission_pools(SteadyNow now = {});

inline constexpr std::chrono::milliseconds k_admission_deadline{10'000};

// What one accepted connection shares with its handlers: the place it holds
// (first unadmitted, then admitted) and whether it was promoted.
class AdmissionRecord {
public:
    AdmissionRecord(AdmissionSlot unadmitted, std::shared_ptr<AdmissionPool> admitted, std::string address)
        : slot_(std::move(unadmitted)), admitted_pool_(std::move(admitted)), address_(std::move(address)) {}

    const std::string& address() const { return address_; }
    bool promoted() const { return promoted_.load(std::memory_order_acquire); }

private:
    friend bool promote_connection(AdmissionRecord& record);

    std::mutex mutex_;
    std::optional<AdmissionSlot> slot_;  // guarded by mutex_
    std::atomic<bool> promoted_{false};
    const std::shared_ptr<AdmissionPool> admitted_pool_;
    const std::string address_;
};

// True when the connection is, or has now become, admitted (its unadmitted
// place is given back and its deadline no longer applies); false when the
// admitted pool refuses it, and it keeps its unadmitted place and deadline.
bool promote_connection(AdmissionRecord& record);

}  // namespace quill::home_server
