/*
 * Keeps track of which on-device models hold memory and makes room before another is loaded.
 * make_room compares the new model's need with a budget drawn from the available memory, evicts
 * the least recently used models through their unloaders until it fits, and records an entry for
 * the new one. touch and set_bytes then keep that entry's age and size current, and forget drops
 * it. Admission through the process-wide registry also starts a repeating pass that unloads idle
 * models. The entries sit behind one lock, which is held while an unloader runs, so an unloader
 * must not call back into the registry.
 */
#include "models/residency.hpp"

#include <algorithm>
#include <cmath>
#include <fstream>
#include <limits>
#include <mutex>
#include <sstream>
#include <system_error>

#include "core/decimal_text.hpp"
#include "core/log.hpp"
#include "core/runtime.hpp"
#include "core/saturating.hpp"

namespace quill::models {
namespace {

constexpr std::string_view k_target = "quill_mark_lib::local_ai::residency";
constexpr std::chrono::seconds k_idle_after{600};
constexpr std::chrono::seconds k_idle_period{30};

std::atomic<bool> g_limits_off{false};
std::atomic<bool> g_idle_started{false};

std::mutex g_source_mutex;
std::function<SystemMemory()> g_source;  // guarded by g_source_mutex

std::string read_file(const char* path) {
    std::ifstream in(path);
    std::ostringstream text;
    // An unreadable file gives empty text, in which kb_field then finds no field.
    text << in.rdbuf();
    return text.str();
}

// The value of a "Name:   123 kB" line, in bytes.
std::optional<std::uint64_t> kb_field(std::string_view text, std::string_view name) {
    std::size_t at = 0;
    while (at < text.size()) {
        std::size_t end = text.find('\n', at);
        if (end == std::string_view::npos) end = text.size();
        std::string_view line = text.substr(at, end - at);
        at = end + 1;
        // The colon must follow the name directly, or Active would also match the Active(anon)
        // line.
        if (!line.starts_with(name) || line.size() <= name.size() || line[name.size()] != ':') continue;
        std::uint64_t kb = 0;
        bool digits = false;
        for (char c : line.substr(name.size() + 1)) {
            if (c >= '0' && c <= '9') {
                digits = true;
                kb = kb * 10 + static_cast<std::uint64_t>(c - '0');
            } else if (digits) {
                break;
            }
        }
        if (!digits) return std::nullopt;
        // A value of 123 kB gives 125952 bytes; one too large to multiply is held at the maximum.
        return kb > std::numeric_limits<std::uint64_t>::max() / 1024 ? std::numeric_limits<std::uint64_t>::max()
                                                                     : kb * 1024;
    }
    return std::nullopt;
}

// Media models are taken to run outside this process, so budget_locked leaves their bytes out of
// what it adds back.
bool in_process(EngineKind kind) { return kind != engine_kind::media; }

ResidencyRegistry::Environment process_environment() {
    return {
        .now = [] { return std::chrono::steady_clock::now(); },
        .memory = [] { return system_memory(); },
        .process_anon_bytes = [] { return process_anon_bytes(); },
        .on_admit = [] { ensure_idle_unloader(); },
    };
}

}  // namespace

std::string_view residency_kind_label(EngineKind kind) {
    switch (kind) {
        case engine_kind::text: return "text";
        case engine_kind::image: return "image";
        case engine_kind::speech_to_text: return "speech-to-text";
        case engine_kind::text_to_speech: return "text-to-speech";
        case engine_kind::ocr: return "OCR";
        case engine_kind::mesh: return "3D model";
        case engine_kind::media: return "image and video";
    }
    return "unknown";
}

SystemMemory parse_meminfo(std::string_view text) {
    SystemMemory m;
    m.total_bytes = kb_field(text, "MemTotal").value_or(0);
    m.available_bytes = kb_field(text, "MemAvailable").value_or(0);
    // Without a usable MemAvailable the total stands in and is marked as an estimate. With both
    // fields missing, the available figure is 0 as well.
    if (m.available_bytes == 0) {
        m.available_bytes = m.total_bytes;
        m.available_estimated = true;
    }
    return m;
}

SystemMemory system_memory() {
    {
        // The source is called under this lock, so it must not call system_memory or
        // set_system_memory_source itself.
        std::lock_guard lock(g_source_mutex);
        if (g_source) return g_source();
    }
    return parse_meminfo(read_file("/proc/meminfo"));
}

void set_system_memory_source(std::function<SystemMemory()> source) {
    std::lock_guard lock(g_source_mutex);
    g_source = std::move(source);
}

std::uint64_t budget_of(std::uint64_t available) { return saturating_scale(available, 0.8); }

std::uint64_t memory_budget() { return budget_of(system_memory().available_bytes); }

std::uint64_t estimate_model_memory(const std::filesystem::path& folder, const std::vector<std::string>& files) {
    // A file whose size cannot be read adds nothing. Files of 3 GB and 1 GB sum to 4 GB, which
    // gives an estimate of 5 GB.
    std::uint64_t sum = 0;
    for (const auto& name : files) {
        std::error_code ec;
        const auto size = std::filesystem::file_size(folder / name, ec);
        if (!ec) sum = saturating_add(sum, size);
    }
    return saturating_scale(sum, 1.25);
}

std::string format_gb(std::uint64_t bytes, int decimals) {
    return fixed_decimal(static_cast<double>(bytes) / 1e9, decimals);
}

std::string not_enough_memory_error(std::uint64_t need, std::uint64_t held, std::uint64_t budget, bool busy) {
    if (busy)
        return "not enough memory right now: this model needs about " + format_gb(need) +
               " GB and another on-device model is still running. Try again once it finishes.";
    // Held can exceed the budget, for instance after an admission with the limits off, and the
    // unsigned subtraction would then wrap around.
    const std::uint64_t free = held > budget ? 0 : budget - held;
    return "not enough memory: this model needs about " + format_gb(need) + " GB but only " + format_gb(free) +
           " GB is available (" + format_gb(held) + " GB is held by other on-device models). Try a smaller model.";
}

bool memory_limits_off() { return g_limits_off.load(); }
void set_memory_limits_off(bool off) { g_limits_off.store(off); }

// ----- the registry ----------------------------------------------------------

ResidencyRegistry::ResidencyRegistry(Environment env) : env_(std::move(env)) {}

// Memory that our in-process models already use is missing from the available figure, yet admit
// counts those models as held, so it is added back first. With 8 GB available, 3 GB held in
// process and 4 GB of growth since the baseline, min(3, 4) = 3 GB is added and the budget is 0.8 *
// 11 = 8.8 GB.
std::uint64_t ResidencyRegistry::budget_locked(const Map& entries) {
    const std::uint64_t available = env_.memory ? env_.memory().available_bytes : 0;
    std::uint64_t held_in_process = 0;
    for (const auto& [kind, e] : entries)
        if (in_process(kind)) held_in_process = saturating_add(held_in_process, e.bytes);
    const std::optional<std::uint64_t> anon = env_.process_anon_bytes ? env_.process_anon_bytes() : std::nullopt;
    if (held_in_process == 0) {
        // Nothing of ours is resident: what the process holds now is not a model's.
        anon_baseline_ = anon;
        return budget_of(available);
    }
    std::uint64_t excluded = 0;
    // Only growth since the baseline counts, capped by what the entries claim; with either reading
    // missing, nothing is added back.
    if (anon && anon_baseline_ && *anon > *anon_baseline_) excluded = std::min(held_in_process, *anon - *anon_baseline_);
    return budget_of(saturating_add(available, excluded));
}

Status ResidencyRegistry::make_room(EngineKind kind, std::uint64_t need, Unloader unloader) {
    if (auto admitted = admit(kind, need, std::move(unloader)); !admitted) return admitted;
    // Called after admit has returned and released the lock, and only when the model was admitted.
    if (env_.on_admit) env_.on_admit();
    return {};
}

Status ResidencyRegistry::admit(EngineKind kind, std::uint64_t need, Unloader unloader) {
    auto locked = entries_.lock("model residency registry");
    if (!locked) return fail(std::move(locked.error()));
    Map& entries = **locked;
    // A kind has one entry. The earlier one goes first, so that it neither counts as held nor
    // comes up as a victim for its own successor.
    entries.erase(kind);
    const std::uint64_t budget = budget_locked(entries);

    auto held_now = [&] {
        std::uint64_t held = 0;
        for (const auto& [k, e] : entries) held = saturating_add(held, e.bytes);
        return held;
    };
    // Kinds whose unloader declined, or that have none, are passed over from then on. Each round
    // that goes on erases an entry or adds a kind here, so the loop ends.
    std::vector<EngineKind> refused;
    while (true) {
        // With a budget of 8 GB, models of 3 GB and 2 GB held and a need of 4 GB, the sum of 9
        // does not fit; evicting the 3 GB model, if it is the older, leaves 2 + 4 = 6, which does.
        if (saturating_add(held_now(), need) <= budget) break;
        auto victim = entries.end();
        for (auto it = entries.begin(); it != entries.end(); ++it) {
            if (std::find(refused.begin(), refused.end(), it->first) != refused.end()) continue;
            if (victim == entries.end() || it->second.last_use < victim->second.last_use) victim = it;
        }
        if (victim == entries.end()) {
            const std::uint64_t held = held_now();
            // Nothing is left to evict. A kind in refused selects the text that asks to try again
            // later; otherwise the text suggests a smaller model.
            if (!memory_limits_off()) return fail(not_enough_memory_error(need, held, budget, !refused.empty()));
            log::warn(k_target, "local-ai: loading the {} model ({} GB) over the memory budget, as the writer chose",
                      residency_kind_label(kind), format_gb(need));
            break;
        }
        if (victim->second.unloader && victim->second.unloader()) {
            log::info(k_target, "local-ai: evicted the {} model to make room for {} ({} GB)",
                      residency_kind_label(victim->first), residency_kind_label(kind), format_gb(need));
            entries.erase(victim);
        } else {
            refused.push_back(victim->first);
        }
    }
    // The need stands as the entry's size until set_bytes replaces it.
    entries[kind] = Entry{env_.now(), std::move(unloader), need};
    return {};
}

void ResidencyRegistry::touch(EngineKind kind) {
    auto locked = entries_.lock("model residency registry");
    if (!locked) return;
    auto it = (*locked)->find(kind);
    if (it != (*locked)->end()) it->second.last_use = env_.now();
}

void ResidencyRegistry::set_bytes(EngineKind kind, std::uint64_t bytes) {
    auto locked = entries_.lock("model residency registry");
    if (!locked) return;
    auto it = (*locked)->find(kind);
    if (it != (*locked)->end()) it->second.bytes = bytes;
}

void ResidencyRegistry::forget(EngineKind kind) {
    auto locked = entries_.lock("model residency registry");
    if (!locked) return;
    (*locked)->erase(kind);
}

std::uint64_t ResidencyRegistry::held_by_other_kinds(EngineKind kind) {
    auto locked = entries_.lock("model residency registry");
    if (!locked) return 0;
    std::uint64_t held = 0;
    for (const auto& [k, e] : **locked)
        if (k != kind) held = saturating_add(held, e.bytes);
    return held;
}

std::uint64_t ResidencyRegistry::admission_budget() {
    auto locked = entries_.lock("model residency registry");
    if (!locked) return memory_budget();
    // Asking can also move the baseline, since budget_locked renews it whenever no in-process
    // model is held.
    return budget_locked(**locked);
}

std::vector<ResidentInfo> ResidencyRegistry::snapshot() {
    std::vector<ResidentInfo> out;
    auto locked = entries_.lock("model residency registry");
    if (!locked) return out;
    const TimePoint now = env_.now();
    for (const auto& [kind, e] : **locked) {
        // A last use that is not in the past gives 0, so a negative count cannot turn into a huge
        // unsigned one.
        const auto idle = now > e.last_use ? std::chrono::duration_cast<std::chrono::seconds>(now - e.last_use).count() : 0;
        out.push_back({std::string(residency_kind_label(kind)), e.bytes, static_cast<std::uint64_t>(idle)});
    }
    return out;
}

bool ResidencyRegistry::holds(EngineKind kind) {
    auto locked = entries_.lock("model residency registry");
    return locked && (*locked)->contains(kind);
}

void ResidencyRegistry::idle_pass() {
    auto locked = entries_.lock("model residency registry");
    if (!locked) return;
    Map& entries = **locked;
    const TimePoint now = env_.now();
    // The kinds are gathered first because erasing an entry inside the range loop would invalidate
    // its iterator.
    std::vector<EngineKind> idle;
    for (const auto& [kind, e] : entries)
        if (now - e.last_use >= k_idle_after) idle.push_back(kind);
    for (EngineKind kind : idle) {
        auto it = entries.find(kind);
        if (it == entries.end()) continue;
        // A model whose unloader declines keeps its entry and is tried again in a later pass.
        if (it->second.unloader && it->second.unloader()) {
            log::info(k_target, "local-ai: unloaded the idle {} model", residency_kind_label(kind));
            entries.erase(it);
        }
    }
}

ResidencyRegistry& residency_registry() {
    static ResidencyRegistry registry(process_environment());
    return registry;
}

Status make_room(EngineKind kind, std::uint64_t need, Unloader unloader) {
    return residency_registry().make_room(kind, need, std::move(unloader));
}
void touch_resident(EngineKind kind) { residency_registry().touch(kind); }
void set_resident_bytes(EngineKind kind, std::uint64_t bytes) { residency_registry().set_bytes(kind, bytes); }
void forget_resident(EngineKind kind) { residency_registry().forget(kind); }
std::uint64_t held_by_other_kinds(EngineKind kind) { return residency_registry().held_by_other_kinds(kind); }

namespace {
void schedule_idle_pass() {
    // The next run is scheduled only after this pass has finished, so passes of this chain do not
    // overlap. With passes about 30 s apart, an unused model is first tried some 600 to 630 s
    // after its last use.
    Runtime::global().run_after(std::chrono::duration_cast<std::chrono::milliseconds>(k_idle_period), [] {
        residency_registry().idle_pass();
        schedule_idle_pass();
    });
}
}  // namespace

void ensure_idle_unloader() {
    // The exchange lets only the first caller through, even when several admissions arrive at
    // once; a second caller would start a second chain of passes.
    if (g_idle_started.exchange(true)) return;
    schedule_idle_pass();
}

// RssAnon leaves out file-backed pages, so memory-mapped model files do not show up as growth in
// budget_locked.
std::optional<std::uint64_t> process_anon_bytes() { return kb_field(read_file("/proc/self/status"), "RssAnon"); }

}  // namespace quill::models
