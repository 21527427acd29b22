/*
 * Keeps the decrypted vault in memory behind one lock and moves it to and from the snapshot file.
 * initialize() must succeed first, since the other operations go through with_vault, which refuses
 * while nothing is open. Record operations add with_client on top, then read or change the maps in
 * place. Expiry is judged against the clock at each access, and expired records leave memory only
 * when removed, overwritten or dropped by save().
 */
#include "stronghold/vault_store.hpp"

#include <sodium.h>

#include <limits>

#include "core/time.hpp"

namespace shell::stronghold {

namespace {

constexpr std::string_view k_not_initialized = "the vault is not initialized";

// The result is an ordinary vector, outside the guarded memory.
std::vector<std::uint8_t> copy_out(const SecureBytes& bytes) { return {bytes.span().begin(), bytes.span().end()}; }

// The expiry instant itself already counts as expired: with expires_ms 5000, a record is live at
// 4999 and gone at 5000.
bool live(const StoredRecord& record, std::uint64_t now) { return record.expires_ms == 0 || record.expires_ms > now; }

}  // namespace

VaultStore::VaultStore(VaultOptions options) : options_(std::move(options)) {}

std::uint64_t VaultStore::now() const { return options_.now_ms ? options_.now_ms() : quill::now_ms(); }

quill::Status VaultStore::check_path(std::string_view snapshot_path) const {
    const std::filesystem::path given(snapshot_path);
    // Compares the paths as text, without asking the file system: "/data/x/../v" matches
    // "/data/v". File access then uses the configured path, not the caller's.
    if (!given.is_absolute() || given.lexically_normal() != options_.snapshot_path.lexically_normal())
        return quill::fail("snapshot path is not the application's vault: " + std::string(snapshot_path));
    return {};
}

quill::Status VaultStore::initialize(std::string_view snapshot_path, std::string_view password) {
    if (auto ok = check_path(snapshot_path); !ok) return ok;
    PasswordHash hash = options_.hash_password(password);
    SecureBytes guarded = SecureBytes::copy_of(std::span<const std::uint8_t>(hash));
    // The array lies in ordinary memory, so it is wiped as soon as the guarded copy exists.
    sodium_memzero(hash.data(), hash.size());
    {
        auto vault = vault_.lock("vault");
        if (!vault) return quill::fail(std::move(vault.error()));
        if (**vault && (**vault)->password_hash.equals(guarded.span())) return {};
    }
    // Read and open outside the lock; a snapshot that does not open leaves
    // the open vault as it was.
    auto file = read_snapshot_file(options_.snapshot_path);
    if (!file) return quill::fail(std::move(file.error()));
    VaultContents contents;
    // Without a file the contents stay empty, so a new vault accepts whichever password comes
    // first; no file appears until save().
    if (*file) {
        auto opened = open_snapshot(**file, guarded.span());
        if (!opened) return quill::fail(std::move(opened.error()));
        contents = std::move(*opened);
    }
    auto vault = vault_.lock("vault");
    if (!vault) return quill::fail(std::move(vault.error()));
    **vault = Open{std::move(guarded), std::move(contents)};
    return {};
}

// `use` runs with the lock held, so it must not call another locking method of this store. In
// `***vault` the stars unwrap the Result, the lock guard and the optional in turn.
template <class T, class F>
quill::Result<T> VaultStore::with_vault(std::string_view snapshot_path, F&& use) {
    if (auto ok = check_path(snapshot_path); !ok) return quill::fail(std::move(ok.error()));
    auto vault = vault_.lock("vault");
    if (!vault) return quill::fail(std::move(vault.error()));
    if (!**vault) return quill::fail(std::string(k_not_initialized));
    return use(***vault);
}

template <class T, class F>
quill::Result<T> VaultStore::with_client(std::string_view snapshot_path, std::string_view client, F&& use) {
    return with_vault<T>(snapshot_path, [&](Open& open) -> quill::Result<T> {
        auto c = open.contents.find(client);
        if (c == open.contents.end()) return quill::fail("client not found");
        return use(c->second);
    });
}

quill::Status VaultStore::create_client(std::string_view snapshot_path, std::string_view client) {
    return with_vault<void>(snapshot_path, [&](Open& open) -> quill::Status {
        open.contents.try_emplace(std::string(client));
        return {};
    });
}

quill::Status VaultStore::load_client(std::string_view snapshot_path, std::string_view client) {
    // Only checks that the client exists; its records have been in memory since initialize().
    return with_client<void>(snapshot_path, client, [](ClientRecords&) -> quill::Status { return {}; });
}

quill::Result<std::optional<std::vector<std::uint8_t>>> VaultStore::get_record(std::string_view snapshot_path,
                                                                               std::string_view client,
                                                                               std::string_view key) {
    using Value = std::optional<std::vector<std::uint8_t>>;
    return with_client<Value>(snapshot_path, client, [&](ClientRecords& records) -> quill::Result<Value> {
        auto r = records.find(key);
        // An expired record is reported as absent but stays in the map.
        if (r == records.end() || !live(r->second, now())) return Value();
        return Value(copy_out(r->second.value));
    });
}

quill::Status VaultStore::save_record(std::string_view snapshot_path, std::string_view client, std::string_view key,
                                      std::span<const std::uint8_t> value, std::optional<std::uint64_t> lifetime_ms) {
    std::uint64_t expires = 0;
    if (lifetime_ms) {
        const std::uint64_t start = now();
        // Compares before adding, because a wrapped sum would give an early expiry; an oversized
        // lifetime ends at the maximum instead. From 1000, a lifetime of 500 gives 1500.
        expires = *lifetime_ms > std::numeric_limits<std::uint64_t>::max() - start
                      ? std::numeric_limits<std::uint64_t>::max()
                      : start + *lifetime_ms;
    }
    return with_client<void>(snapshot_path, client, [&](ClientRecords& records) -> quill::Status {
        // Creates the record or replaces both its value and its expiry, so saving again without a
        // lifetime makes an expiring record permanent.
        auto& record = records[std::string(key)];
        record.value = SecureBytes::copy_of(value);
        record.expires_ms = expires;
        return {};
    });
}

quill::Result<std::optional<std::vector<std::uint8_t>>> VaultStore::remove_record(std::string_view snapshot_path,
                                                                                  std::string_view client,
                                                                                  std::string_view key) {
    using Value = std::optional<std::vector<std::uint8_t>>;
    return with_client<Value>(snapshot_path, client, [&](ClientRecords& records) -> quill::Result<Value> {
        auto r = records.find(key);
        if (r == records.end()) return Value();
        Value removed;
        // Copies before the erase frees the value. An expired record is erased too, but the caller
        // gets none.
        if (live(r->second, now())) removed = copy_out(r->second.value);
        records.erase(r);
        return removed;
    });
}

quill::Status VaultStore::save(std::string_view snapshot_path) {
    return with_vault<void>(snapshot_path, [&](Open& open) -> quill::Status {
        // One reading of the clock gives all records the same cutoff. Expired ones are erased from
        // memory before the write, so they stay gone even if it fails; a client left without
        // records is kept.
        const std::uint64_t t = now();
        for (auto& [id, records] : open.contents)
            std::erase_if(records, [t](const auto& entry) { return !live(entry.second, t); });
        return write_snapshot_file(options_.snapshot_path, open.contents, open.password_hash.span());
    });
}

}  // namespace shell::stronghold
