/*
 * Caps how many connections are held at once, in total and per address. admit_peer counts a
 * connection in and returns a slot that counts it out again when destroyed or overwritten;
 * promote_connection swaps a record's slot for one from the admitted pool. Refusals are tallied
 * separately and logged at most once a minute per pool.
 */
#include "home_server/limits.hpp"

#include "core/log.hpp"
#include "home_server/log_target.hpp"

namespace quill::home_server {

AdmissionPool::AdmissionPool(std::string label, std::size_t total_cap, std::size_t per_address_cap, SteadyNow now)
    : label_(std::move(label)),
      total_cap_(total_cap),
      per_address_cap_(per_address_cap),
      now_(now ? std::move(now) : SteadyNow([] { return std::chrono::steady_clock::now(); })) {}

std::size_t AdmissionPool::taken() const {
    std::lock_guard lock(mutex_);
    return taken_;
}

std::size_t AdmissionPool::held_by(const std::string& address) const {
    std::lock_guard lock(mutex_);
    const auto it = per_address_.find(address);
    return it == per_address_.end() ? 0 : it->second;
}

std::size_t AdmissionPool::addresses() const {
    std::lock_guard lock(mutex_);
    return per_address_.size();
}

void AdmissionPool::refused() {
    // The tally grows even when no line is written. If one refusal is logged and two more follow
    // within the minute, they stay counted, and the next one after it reports 3.
    const std::uint64_t n = unreported_.fetch_add(1, std::memory_order_relaxed) + 1;
    std::lock_guard lock(report_mutex_);
    const auto now = now_();
    if (last_report_ && now - *last_report_ < std::chrono::seconds(60)) return;
    last_report_ = now;
    // Refusals counted meanwhile by other connections stay for the next line.
    unreported_.fetch_sub(n, std::memory_order_relaxed);
    log::warn(k_log_target, "[home-server] server full: refused {} {} connection(s) (caps {} in total, {} per address)",
              n, label_, total_cap_, per_address_cap_);
}

std::optional<AdmissionSlot> admit_peer(const std::shared_ptr<AdmissionPool>& pool, const std::string& address) {
    {
        std::lock_guard lock(pool->mutex_);
        if (pool->taken_ < pool->total_cap_) {
            std::size_t& held = pool->per_address_[address];
            if (held < pool->per_address_cap_) {
                ++held;
                ++pool->taken_;
                return AdmissionSlot(pool, address);
            }
            // The lookup above inserts a zero entry for a new address; with a per-address cap of 0
            // it must go again, so that the map lists only addresses holding a place.
            if (held == 0) pool->per_address_.erase(address);
        }
    }
    pool->refused();
    return std::nullopt;
}

AdmissionSlot& AdmissionSlot::operator=(AdmissionSlot&& other) noexcept {
    if (this != &other) {
        release();
        pool_ = std::move(other.pool_);
        address_ = std::move(other.address_);
    }
    return *this;
}

AdmissionSlot::~AdmissionSlot() { release(); }

void AdmissionSlot::release() {
    if (!pool_) return;
    // The local pointer keeps the pool, and with it the mutex, alive until the lock below is
    // released, even if this slot held the last reference. With pool_ empty, a second release does
    // nothing.
    auto pool = std::move(pool_);
    pool_.reset();
    std::lock_guard lock(pool->mutex_);
    if (pool->taken_ > 0) --pool->taken_;
    const auto it = pool->per_address_.find(address_);
    if (it == pool->per_address_.end()) return;
    if (it->second < 2) pool->per_address_.erase(it);
    else --it->second;
}

AdmissionPools make_admission_pools(SteadyNow now) {
    return {std::make_shared<AdmissionPool>("unadmitted", 32, 4, now),
            std::make_shared<AdmissionPool>("admitted", 64, 16, now)};
}

bool promote_connection(AdmissionRecord& record) {
    if (record.promoted()) return true;
    // The admitted place is taken before the old one is given back, so a refusal leaves the record
    // with its unadmitted place.
    auto slot = admit_peer(record.admitted_pool_, record.address_);
    if (!slot) return false;
    std::lock_guard lock(record.mutex_);
    record.slot_ = std::move(*slot);  // gives the unadmitted place back
    record.promoted_.store(true, std::memory_order_release);
    return true;
}

}  // namespace quill::home_server
