/*
 * Downloads one file over HTTPS into a partial file, resuming it where possible, and moves it to
 * its final name once complete. A run first reads back and hashes what is already on disk, asks
 * the server for the rest, and streams the body through a writer that hashes as it goes. The byte
 * count and the running hash have to describe the same bytes at each stage, so they are reset
 * together. A validator kept beside the partial file ties its bytes to one version on the server.
 * Redirects and name lookups share a set of hosts.
 */
#include "models/download_transfer.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <limits>
#include <memory>
#include <optional>
#include <system_error>

#include "core/durable_file.hpp"
#include "core/io_result.hpp"
#include "core/private_files.hpp"
#include "core/saturating.hpp"
#include "core/sha256.hpp"
#include "net/https_client.hpp"
#include "job_process/utf8_stream.hpp"
#include "models/transfer_rules.hpp"
#include "models/hashing_writer.hpp"
#include "models/url_policy.hpp"
#include "partial_files.hpp"

namespace quill::models {
using net::Chunk;
using net::ChunkKind;
using net::ClientOptions;
using net::HttpsClient;
using net::Outcome;
using net::SendResult;
using net::HeaderBuilder;

namespace {

using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

// Printable ASCII alone passes, which keeps line breaks out of a request header. Empty text passes
// too, so callers that mind test for it.
bool visible(std::string_view v) {
    for (unsigned char c : v)
        if (c < 0x20 || c > 0x7e) return false;
    return true;
}

// The validator kept beside a partial file: its trimmed text, or none when
// the file is missing, unreadable, blank or not a header value. Anything but
// a regular file at its name is refused: its text would go to the server.
Result<std::optional<std::string>> read_kept_validator(const DownloadFolder& folder, const std::string& name) {
    auto fd = folder.open_existing(name, "");
    // The refusal is told apart by its text. Other failures to open count as having no validator,
    // which costs at most a fresh download.
    if (!fd && fd.error() == refused_text(name)) return fail(std::move(fd.error()));
    if (!fd || !*fd) return std::optional<std::string>();
    std::string text;
    char buffer[512];
    for (;;) {
        const ssize_t n = ::read((*fd)->get(), buffer, sizeof buffer);
        // A signal can interrupt a read before it delivers anything; the read is simply tried
        // again.
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return std::optional<std::string>();
        if (n == 0) break;
        text.append(buffer, static_cast<std::size_t>(n));
    }
    std::string s(trim_ws(text));
    // The text goes into an If-Range header as it is, so anything that could not stand in one is
    // dropped.
    if (s.empty() || !visible(s)) return std::optional<std::string>();
    return std::optional<std::string>(std::move(s));
}

// A link, a folder, a fifo or a device at a working name the writer was to
// take.
bool refused_at_create(const DurableError& e) {
    const int code = e.code.value();
    return e.step == DurableStep::create && (code == ELOOP || code == EISDIR || code == EINVAL || code == ENXIO);
}

// The validator is synced with its folder, so that after a power cut the one
// beside the partial file is the one its bytes came with.
Status keep_validator(const DownloadFolder& folder, const std::string& validator,
                      const std::optional<std::string>& value) {
    // A reply without a validator must also clear the old one, or the new bytes would later be
    // resumed against a version they did not come from.
    if (!value) {
        folder.remove(validator);
        return {};
    }
    const std::string tmp = validator + ".tmp";
    constexpr std::string_view label = "keep the download's validator: ";
    auto file = DurableFile::create_at(folder.fd(), validator, {.mode = 0644, .exact_mode = false, .temp_name = tmp});
    if (!file && refused_at_create(file.error())) return fail(refused_text(tmp));
    if (!file) return fail(std::string(label) + io_error_text(file.error().code));
    if (auto w = write_all(file->fd(), value->data(), value->size()); !w)
        return fail(std::string(label) + io_error_text(w.error()));
    if (auto kept = file->commit(); !kept) return fail(std::string(label) + io_error_text(kept.error().code));
    return {};
}

bool same_origin(const net::Url& a, const net::Url& b) {
    // All three have to match, so the same host under another scheme or port is a different
    // origin.
    return a.scheme == b.scheme && a.host == b.host && a.port_or_default() == b.port_or_default();
}

// One download from start to end. It holds references to its arguments, so they must outlive it,
// and run is meant to be called once, because received_ and sha_ start from zero and are not
// cleared at its beginning.
class Transfer {
public:
    Transfer(const net::Url& url, const fs::path& partial, const fs::path& target, const DownloadRequest& request,
             const CancelFlag& cancel, const shell::ChannelPtr& on_event, const DownloadSettings& settings)
        : url_(url),
          partial_(partial),
          target_(target),
          partial_name_(partial.filename().native()),
          validator_name_(validator_path(partial).filename().native()),
          target_name_(target.filename().native()),
          request_(request),
          cancel_(cancel),
          channel_(on_event),
          settings_(settings),
          expected_(expected_checksum(request)) {}

    Result<DownloadEnd> run();

private:
    // A null flag means the download cannot be cancelled this way. Relaxed order is enough, since
    // no other data is passed along with the flag.
    bool cancelled() const { return cancel_ && cancel_->load(std::memory_order_relaxed); }
    void emit(const DlEvent& event) {
        // A failed send is ignored: losing the listener does not stop the download.
        if (channel_) (void)channel_->send(to_json(event));
    }
    Status open_folders();
    Result<bool> read_back(int fd, std::uint64_t length);  // false: cancelled
    HeaderBuilder request_headers(std::optional<ResumePlan> plan) const;
    Result<DownloadEnd> finalize();
    // The two go together, since a validator without its bytes, or bytes without their validator,
    // would mislead the next attempt.
    void drop_partial_files() {
        folder_->remove(partial_name_);
        folder_->remove(validator_name_);
    }

    const net::Url& url_;
    const fs::path& partial_;
    const fs::path& target_;
    // Bare names, to be used relative to the open folder rather than looked up again by full path.
    const std::string partial_name_, validator_name_, target_name_;
    // The folder of the partial files and of the target.
    std::optional<DownloadFolder> folder_;
    const DownloadRequest& request_;
    const CancelFlag& cancel_;
    const shell::ChannelPtr& channel_;
    const DownloadSettings& settings_;
    const std::optional<std::string> expected_;
    // Set in run before the first request is built; until then no token would be sent.
    bool hub_ = false;

    // The bytes of the partial file covered by sha_: read back from disk at first, then received.
    std::uint64_t received_ = 0;
    Sha256 sha_;
};

Status Transfer::open_folders() {
    auto folder = DownloadFolder::open(partial_.parent_path());
    if (!folder) return fail(std::move(folder.error()));
    folder_.emplace(std::move(*folder));
    // Finishing renames the partial file within one open folder, so the target has to be in that
    // same folder. The paths are compared as written.
    if (target_.parent_path() != partial_.parent_path()) return fail("open partial file: not beside its target");
    return {};
}

// Feeds the partial file through the hash so that a resumed download ends with the digest of the
// whole file. received_ grows by what was really read; length serves only for the events.
// Cancelling leaves the file as it was.
Result<bool> Transfer::read_back(int fd, std::uint64_t length) {
    std::unique_ptr<char[]> buffer(new char[k_read_back_chunk]);
    const auto began = Clock::now();
    auto last_event = began;
    for (;;) {
        if (cancelled()) return false;
        ssize_t n = ::read(fd, buffer.get(), k_read_back_chunk);
        if (n < 0) {
            // A read interrupted by a signal goes round again, which also gives the cancel flag
            // another look.
            if (errno == EINTR) continue;
            return fail("read partial download: " + errno_text());
        }
        if (n == 0) return true;
        sha_.update(buffer.get(), static_cast<std::size_t>(n));
        received_ += static_cast<std::uint64_t>(n);
        const auto now = Clock::now();
        if (now - last_event >= k_progress_interval) {
            emit(DlChecking{received_, length});
            last_event = now;
        }
    }
}

// Returns a function that builds the headers for each hop. It captures copies, so it does not
// depend on this object or on later changes to the plan.
HeaderBuilder Transfer::request_headers(std::optional<ResumePlan> plan) const {
    std::optional<std::string> bearer;
    // hub_ must already be known here. A token given for a host that is not the hub is left out.
    if (request_.token && !request_.token->empty() && hub_) bearer = "Authorization: Bearer " + *request_.token;
    const net::Url first = url_;
    return [bearer, plan, first](const net::Url& hop) {
        std::vector<std::string> headers;
        // The token is for the hub host the download began at; a redirect to
        // any other host gets none.
        if (bearer && same_origin(hop, first)) headers.push_back(*bearer);
        if (plan) {
            // With 1000 bytes on disk this is "Range: bytes=1000-", which asks for everything from
            // byte 1000 on.
            headers.push_back("Range: bytes=" + std::to_string(plan->from) + "-");
            // If the file has changed since, a server that honours If-Range answers with the whole
            // new file instead of a part that would not fit the old bytes.
            if (plan->validator) headers.push_back("If-Range: " + *plan->validator);
        }
        return headers;
    };
}

Result<DownloadEnd> Transfer::run() {
    const bool has_checksum = expected_.has_value();
    if (auto opened = open_folders(); !opened) return fail(std::move(opened.error()));
    auto kept_text = read_kept_validator(*folder_, validator_name_);
    if (!kept_text) return fail(std::move(kept_text.error()));
    const std::optional<std::string> kept = std::move(*kept_text);

    constexpr std::string_view read_label = "read partial download: ";
    auto existing = folder_->open_existing(partial_name_, read_label);
    if (!existing) return fail(std::move(existing.error()));
    if (*existing) {
        struct stat st{};
        if (::fstat((*existing)->get(), &st) != 0) return fail(std::string(read_label) + errno_text());
        const auto length = static_cast<std::uint64_t>(st.st_size);
        // Hashing a large file takes time, so it is read back only when its length allows a
        // resume. Otherwise received_ stays 0.
        if (resume_plan(length, has_checksum, kept)) {
            auto read = read_back((*existing)->get(), length);
            if (!read) return fail(std::move(read.error()));
            if (!*read) return DownloadEnd::cancelled;
        }
        // The reading descriptor is closed before the file is opened again for writing.
        existing->reset();
    }
    // Planned again from the bytes actually hashed, in case the file's length changed after it was
    // measured.
    auto plan = resume_plan(received_, has_checksum, kept);

    // Tested even when the token will not be sent, so a malformed one is reported before any
    // connection is made.
    if (request_.token && !visible(*request_.token))
        return fail("download failed: the access token holds characters a request header cannot carry");

    // The callbacks below keep a reference to this set. It is declared before the client, so it is
    // destroyed after it.
    DownloadHostSet hosts;
    ClientOptions options;
    options.connect_timeout = settings_.connect_timeout;
    options.header_timeout = settings_.header_timeout;
    options.ca_file = settings_.ca_file;
    options.cancel = cancel_;
    options.user_agent = std::string(k_user_agent);
    const Resolver resolver = settings_.resolver ? settings_.resolver : Resolver(&system_resolve);
    options.resolve = [&hosts, resolver](const std::string& name) {
        return resolve_download_host(name, hosts, resolver);
    };
    const bool custom = request_.custom;
    options.check_redirect = [&hosts, custom](const net::Url& next, const std::vector<net::Url>& visited) {
        return check_redirect(next, visited, custom, hosts);
    };
    auto client = HttpsClient::create(std::move(options));
    if (!client) return fail(std::move(client.error()));
    // Noted before the request goes out, because the lookup filters addresses only for hosts in
    // the set. Redirect targets are added by check_redirect.
    hosts.insert(host_key(url_.host_text()));
    hub_ = is_hub_host(url_.host_text(), settings_);

    SendResult reply = (*client)->send(url_, request_headers(plan));
    if (reply.outcome == Outcome::cancelled) return DownloadEnd::cancelled;
    if (reply.outcome == Outcome::failed) return fail("download failed: " + reply.message);

    // With no plan the offset is 0. The classification decides whether the bytes on disk are kept,
    // and so what received_ and sha_ must hold from here on.
    switch (classify_reply(reply.head.status, reply.head.header("content-range"), plan ? plan->from : 0,
                           has_checksum)) {
        case ReplyClass::complete:
            // Nothing is left to fetch, so the bytes read back go straight to the checksum and the
            // final name.
            return finalize();
        case ReplyClass::accept:
        case ReplyClass::failure:
            break;
        // This reply's body is used, but from byte 0. Clearing the count also makes the open below
        // truncate the file.
        case ReplyClass::restart:
            received_ = 0;
            sha_.reset();
            break;
        // This reply is of no use, so the request is sent again without a range. The second reply
        // is not classified; the status test below judges it.
        case ReplyClass::refetch:
            received_ = 0;
            sha_.reset();
            reply = (*client)->send(url_, request_headers(std::nullopt));
            if (reply.outcome == Outcome::cancelled) return DownloadEnd::cancelled;
            if (reply.outcome == Outcome::failed) return fail("download failed: " + reply.message);
            break;
    }

    const long code = reply.head.status;
    // Tested before the partial file is opened, so an error reply leaves the bytes on disk as they
    // were.
    if (code < 200 || code > 299)
        return fail("download failed: HTTP " + std::to_string(code) + " " + std::string(status_reason(code)));

    std::optional<std::uint64_t> total;
    // The announced length covers only what this reply carries: 300 bytes on disk and 700
    // announced make 1000. A huge length stays at the maximum instead of wrapping to a small total
    // that would pass the limit below.
    if (reply.head.content_length) total = saturating_add(*reply.head.content_length, received_);
    if (total && *total > k_size_cap) return fail("download refused: the file is larger than 256 GiB");

    // Appending keeps the bytes already hashed; truncating drops old ones that the hash no longer
    // counts.
    auto opened = folder_->open_for_writing(partial_name_, received_ > 0 ? O_APPEND : O_TRUNC, "open partial file: ");
    if (!opened) return fail(std::move(opened.error()));
    UniqueFd out = std::move(*opened);

    // A resumed file keeps the validator it began with. For a fresh one the file has been
    // truncated by now, so the new validator does not stand beside the old bytes.
    if (received_ == 0) {
        auto kept_now = keep_validator(*folder_, validator_name_, pick_validator(reply.head.header("etag"),
                                                                  reply.head.header("last-modified")));
        if (!kept_now) return fail(std::move(kept_now.error()));
    }

    // Sent before the first chunk, so a resumed download shows at once how far it already is.
    emit(DlProgress{received_, total});
    std::uint64_t mark_bytes = received_;
    auto mark_time = Clock::now();
    // The limit counts milliseconds: 30000 reads as "30s".
    const std::string stall_seconds = std::to_string(settings_.stall_limit.count() / 1000);
    // Hashes and writes beside this thread; on every way out below it is
    // gone (all it was given written) before the file is closed.
    std::optional<HashingWriter> writer(std::in_place, out.get(), sha_);
    for (;;) {
        // Cancelling, a stall or a broken stream leaves the partial file and its validator in
        // place, so that a later run can resume.
        if (cancelled()) return DownloadEnd::cancelled;
        Chunk chunk = (*client)->next_chunk(settings_.stall_limit);
        if (chunk.kind == ChunkKind::end) break;
        if (chunk.kind == ChunkKind::cancelled) return DownloadEnd::cancelled;
        if (chunk.kind == ChunkKind::stalled) return fail("download stalled: no data for " + stall_seconds + "s");
        if (chunk.kind == ChunkKind::failed) return fail("download stream: " + chunk.message);

        received_ += chunk.data.size();
        // Checked before the chunk is written. With 1000 bytes announced and 990 received, a chunk
        // of 20 makes 1010 and ends the download.
        if (received_ > k_size_cap || (total && received_ > *total)) {
            // The writer goes first, since it still uses the descriptor; then the file is closed
            // and removed. What it holds does not match the announced file, so there is nothing
            // worth resuming.
            writer.reset();
            out.reset();
            drop_partial_files();
            // With a total known, and already held to the limit above, it was the announced size
            // that was passed. Without one, it was the limit itself.
            if (total && *total <= k_size_cap)
                return fail("download refused: the server sent more than it announced (" + std::to_string(*total) +
                            " bytes)");
            return fail("download refused: the server sent more than 256 GiB");
        }
        if (auto e = writer->put(chunk.data)) return fail("write failed: " + io_error_text(e));
        const auto now = Clock::now();
        // Whichever comes first, bytes or time: a fast download does not flood the listener, and a
        // slow one still reports.
        if (received_ - mark_bytes > k_progress_bytes || now - mark_time >= k_progress_interval) {
            emit(DlProgress{received_, total});
            mark_bytes = received_;
            mark_time = now;
        }
    }
    // Writes happen behind this thread, so one may fail after the last put; this is where that
    // shows. It also has to come before finalize reads the hash.
    if (auto e = writer->finish()) return fail("write failed: " + io_error_text(e));
    writer.reset();
    // The bytes reach the disk before the name does.
    if (::fdatasync(out.get()) != 0) return fail(errno_text());
    out.reset();
    return finalize();
}

// Reached after a finished stream, or directly when the partial file was already complete. The
// checksum comes before the rename, so a file that fails it does not appear under the target's
// name.
Result<DownloadEnd> Transfer::finalize() {
    if (expected_) {
        const std::string actual = sha_.hex_digest();
        if (actual != *expected_) {
            // Removed so that the next attempt starts afresh instead of resuming bytes that cannot
            // match.
            drop_partial_files();
            return fail("checksum mismatch for " + request_.file + ": expected " + *expected_ + ", got " + actual);
        }
    }
    // The finished partial file is synced and takes the target's name, never
    // over whatever appeared there while it downloaded, and the folder is
    // synced: after a power cut the download is whole at its name or still
    // the partial file.
    auto file = DurableFile::create_at(folder_->fd(), target_name_,
                                       {.mode = 0644, .exact_mode = false, .no_replace = true,
                                        .temp_name = partial_name_, .resume = true});
    if (!file && refused_at_create(file.error())) return fail(refused_text(partial_name_));
    if (!file) return fail("finalize download: " + io_error_text(file.error().code));
    if (auto placed = file->commit(); !placed) {
        const DurableError& e = placed.error();
        // Only a name clash gets this message. The partial file and its validator are both left in
        // place.
        if (e.step == DurableStep::place && e.code == std::errc::file_exists)
            return fail("finalize download: " + decode_utf8_lossy(target_name_) +
                        " appeared in the model folder while it downloaded; the download is kept in " +
                        decode_utf8_lossy(partial_name_));
        // In place, but not surely on the disk: the validator has no partial
        // file left to go with.
        if (e.step == DurableStep::sync_folder) folder_->remove(validator_name_);
        return fail("finalize download: " + io_error_text(e.code));
    }
    // Removed only after the rename; had that failed, the validator would still be needed beside
    // the partial file.
    folder_->remove(validator_name_);
    // Count and total are equal here, so the listener sees a full bar even when the server
    // announced no length.
    emit(DlProgress{received_, received_});
    return DownloadEnd::done;
}

}  // namespace

// Decides whether a redirect may be followed. The new host joins the set only after it has been
// allowed, and that has to happen before its name is looked up, so that its addresses are
// filtered.
Status check_redirect(const net::Url& next, const std::vector<net::Url>& visited, bool custom,
                      DownloadHostSet& hosts) {
    if (visited.size() > static_cast<std::size_t>(k_max_redirects)) return fail("too many redirects");
    if (!redirect_target_allowed(next, custom))
        return fail("redirected to a host model downloads may not use (" + next.host_text() + ")");
    hosts.insert(host_key(next.host_text()));
    return {};
}

// Looks a name up and, for hosts in the set, keeps only public addresses. A name with one public
// and one private address yields just the public one; with none left the lookup fails. Names
// outside the set get the resolver's answer unchanged.
Result<std::vector<net::IpAddress>> resolve_download_host(const std::string& name, const DownloadHostSet& hosts,
                                                          const Resolver& resolver) {
    const bool noted = hosts.contains(host_key(name));
    auto addresses = resolver(name);
    if (!addresses) return fail(std::move(addresses.error()));
    if (!noted) return addresses;
    auto kept = keep_public_addresses(std::move(*addresses));
    if (kept.empty()) return fail(name + " is on this computer or a private network, which model downloads may not use");
    return kept;
}

Result<DownloadEnd> download_to_file(const net::Url& url, const std::filesystem::path& partial,
                                     const std::filesystem::path& target, const DownloadRequest& request,
                                     const CancelFlag& cancel, const shell::ChannelPtr& on_event,
                                     const DownloadSettings& settings) {
    // The transfer refers to these arguments without copying them, which works because it does not
    // outlive this call.
    Transfer transfer(url, partial, target, request, cancel, on_event, settings);
    return transfer.run();
}

}  // namespace quill::models
