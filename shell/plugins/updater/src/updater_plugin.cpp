/*
 * Carries an update through three steps: check reads the feeds and stores a record as an Update in
 * the resource table, download streams its package to a private file, and install verifies that
 * file and puts it in place. The page holds only the resource id, and the later commands find the
 * Update by it. The plugin's own options are constant; what changes lives in each Update, where a
 * busy flag admits one command at a time and a mutex guards the package path. Download must come
 * before install, and each install uses up the downloaded file.
 */
#include "shell/plugins/updater/updater_plugin.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "core/io_result.hpp"
#include "core/private_files.hpp"
#include "core/unique_fd.hpp"
#include "net/https_client.hpp"
#include "shell/plugins/updater/minisign.hpp"
#include "shell/plugins/updater/release_feed.hpp"
#include "shell/plugins/updater/replace_file.hpp"
#include "shell/plugins/updater/signed_release.hpp"
#include "shell/plugins/updater/version_order.hpp"

namespace shell::plugins {
namespace fs = std::filesystem;
namespace {

constexpr int k_max_redirects = 5;

// One update the page holds: the release record, and the downloaded package
// until it is installed or the update is closed.
class Update : public Resource {
public:
    explicit Update(ReleaseRecord record) : record(std::move(record)) {}
    // Removes a package that was downloaded but not installed. Install takes the path out of the
    // Update first, so the file is then its own to remove.
    ~Update() override {
        if (package) ::unlink(package->c_str());
    }
    // Constant after construction, so the commands read it without the mutex.
    const ReleaseRecord record;

    // Claims the update for one download or install at a time.
    bool claim() { return !busy_.exchange(true); }
    void release() { busy_.store(false); }

    std::mutex mutex;
    std::optional<fs::path> package;  // guarded by mutex

private:
    std::atomic<bool> busy_{false};
};

// Gives the claim back on every way out of a command. Construct it only after claim() has returned
// true, and after the shared pointer to the Update, so that the Update is still alive when this is
// destroyed.
struct Claim {
    Update& update;
    ~Claim() { update.release(); }
};

quill::net::ClientOptions client_options(const UpdaterOptions& o) {
    quill::net::ClientOptions c;
    c.connect_timeout = o.connect_timeout;
    c.header_timeout = o.header_timeout;
    c.ca_file = o.ca_file;
    c.user_agent = o.user_agent;
    c.resolve = o.resolve;
    c.cancel = std::make_shared<std::atomic<bool>>(false);
    // The https check on the configured or offered URL covers only the first address, so each
    // redirect target is checked here as well.
    c.check_redirect = [](const quill::net::Url& next, const std::vector<quill::net::Url>& visited) -> quill::Status {
        if (next.scheme != "https")
            return quill::fail("the update server redirected to a URL that is not https: " + next.href());
        if (visited.size() > k_max_redirects) return quill::fail("the update server redirected too many times");
        return {};
    };
    return c;
}

quill::Result<minisign::PublicKey> configured_key(const quill::json::Json& settings) {
    auto it = settings.is_object() ? settings.find("pubkey") : settings.end();
    if (!settings.is_object() || it == settings.end() || !it->is_string())
        return quill::fail("the updater has no public key configured");
    auto key = minisign::parse_public_key_base64(it->get<std::string>());
    if (!key) return quill::fail("the updater's public key is unusable: " + key.error());
    return key;
}

// Settings of the wrong shape give an empty list, and entries that are not texts are skipped.
// Whether an entry is an https URL is checked only when it is fetched.
std::vector<std::string> endpoints(const quill::json::Json& settings) {
    std::vector<std::string> out;
    if (!settings.is_object()) return out;
    auto it = settings.find("endpoints");
    if (it == settings.end() || !it->is_array()) return out;
    for (const auto& e : *it)
        if (e.is_string()) out.push_back(e.get<std::string>());
    return out;
}

// The feed's record, none when the server says there is no update (204).
quill::Result<std::optional<ReleaseRecord>> fetch_record(const UpdaterOptions& o, const std::string& endpoint) {
    auto url = parse_https_url(endpoint, "the update feed");
    if (!url) return quill::fail(url.error());
    auto client = quill::net::HttpsClient::create(client_options(o));
    if (!client) return quill::fail(client.error());
    auto sent = (*client)->send(*url, [](const quill::net::Url&) {
        return std::vector<std::string>{"Accept: application/json"};
    });
    if (sent.outcome != quill::net::Outcome::ok) return quill::fail(sent.message);
    if (sent.head.status == 204) return std::optional<ReleaseRecord>();
    if (sent.head.status != 200)
        return quill::fail("the update feed answered with status " + std::to_string(sent.head.status));
    std::string body;
    for (;;) {
        auto chunk = (*client)->next_chunk(o.stall_limit);
        if (chunk.kind == quill::net::ChunkKind::end) break;
        if (chunk.kind != quill::net::ChunkKind::data)
            return quill::fail("the update feed could not be read" + (chunk.message.empty() ? "" : ": " + chunk.message));
        body += chunk.data;
        // Checked after each chunk, so a feed without an end is given up at the limit instead of
        // filling memory.
        if (body.size() > o.max_feed_bytes) return quill::fail("the update feed is larger than it may be");
    }
    auto record = parse_release_record(body, release_target());
    if (!record) return quill::fail(record.error());
    return std::optional<ReleaseRecord>(std::move(*record));
}

// A null `data` leaves the member out altogether, as for "Finished". "Started" with an unknown
// length still has its data object, with a null inside.
Json event(std::string_view name, Json data = nullptr) {
    Json e = Json::object();
    e["event"] = std::string(name);
    if (!data.is_null()) e["data"] = std::move(data);
    return e;
}

// A new private file in the cache's "updates" folder (0700).
quill::Result<std::pair<fs::path, quill::UniqueFd>> private_package_file(const fs::path& cache) {
    if (cache.empty()) return quill::fail("the application has no cache folder for the update");
    const fs::path dir = cache / "updates";
    std::error_code ec;
    // The error code is not examined here; if the cache folder is missing after this, making the
    // folder inside it fails and reports that.
    fs::create_directories(cache, ec);
    // The folder is reused from one download to the next, so its existing already is no failure.
    if (auto made = quill::create_private_dir(dir); !made && made.error() != std::errc::file_exists)
        return quill::fail("cannot make " + dir.string() + ": " + quill::io_error_text(made.error()));
    // mkostemp writes the chosen name over the X's in this buffer, so the path is taken from it
    // only after the call.
    std::string name = (dir / "package-XXXXXX").string();
    quill::UniqueFd fd(::mkostemp(name.data(), O_CLOEXEC));  // mode 0600
    if (!fd) return quill::fail("cannot make the update's file: " + quill::errno_message());
    return std::pair<fs::path, quill::UniqueFd>(fs::path(name), std::move(fd));
}

// One Progress event waits for the page at a time: what arrives meanwhile
// goes into the next one, so a server that sends its body in tiny pieces
// cannot queue events faster than the page takes them. The events'
// chunkLength still add up to the bytes received.
class ProgressEvents {
public:
    explicit ProgressEvents(ChannelPtr channel) : channel_(std::move(channel)) {}
    void add(std::uint64_t bytes) {
        unsent_ += bytes;
        // If pieces of 100, 50 and 30 bytes arrive while the first event is unanswered, 100 goes
        // out at once and 80 waits. Once the page has taken the first, a further 20 bytes send one
        // event of 100.
        if (!waiting_->exchange(true)) send();
    }
    // What is left, before the end is reported.
    void flush() {
        // Sends even while an earlier event is still waiting, since no later piece would carry the
        // remainder.
        if (unsent_ > 0) send();
    }

private:
    void send() {
        channel_->send_tracked(event("Progress", Json{{"chunkLength", unsent_}}),
                               [waiting = waiting_] { waiting->store(false); });
        unsent_ = 0;
    }
    ChannelPtr channel_;
    std::uint64_t unsent_ = 0;
    std::shared_ptr<std::atomic<bool>> waiting_ = std::make_shared<std::atomic<bool>>(false);
};

// Writes the body to `fd` as it arrives. On failure the file may hold part of the package, and the
// caller removes it; the page may then have seen "Started" without "Finished".
quill::Status stream_package(const UpdaterOptions& o, const ReleaseRecord& record, int fd, const ChannelPtr& on_event) {
    auto client = quill::net::HttpsClient::create(client_options(o));
    if (!client) return quill::fail(client.error());
    auto sent = (*client)->send(record.url, [](const quill::net::Url&) { return std::vector<std::string>{}; });
    if (sent.outcome != quill::net::Outcome::ok) return quill::fail("the update could not be downloaded: " + sent.message);
    if (sent.head.status != 200)
        return quill::fail("the update server answered with status " + std::to_string(sent.head.status));
    // An unknown length becomes null, and the length comparison after the loop is then skipped.
    Json length = sent.head.content_length ? Json(*sent.head.content_length) : Json(nullptr);
    on_event->send(event("Started", Json{{"contentLength", length}}));
    std::uint64_t received = 0;
    ProgressEvents progress(on_event);
    for (;;) {
        auto chunk = (*client)->next_chunk(o.stall_limit);
        if (chunk.kind == quill::net::ChunkKind::end) break;
        if (chunk.kind == quill::net::ChunkKind::stalled) return quill::fail("the update's download stalled");
        if (chunk.kind != quill::net::ChunkKind::data)
            return quill::fail("the update's download broke off" + (chunk.message.empty() ? "" : ": " + chunk.message));
        if (auto w = quill::write_all(fd, chunk.data.data(), chunk.data.size()); !w)
            return quill::fail("cannot write the update: " + quill::io_error_text(w.error()));
        received += chunk.data.size();
        progress.add(chunk.data.size());
    }
    progress.flush();
    // The end of the body alone does not show that it is complete, so the count must equal the
    // announced length when there is one.
    if (sent.head.content_length && received != *sent.head.content_length)
        return quill::fail("the update's download came short");
    // Comes before "Finished", so that event is sent only once the bytes have been flushed.
    if (::fsync(fd) != 0) return quill::fail("cannot flush the update: " + quill::errno_message());
    on_event->send(event("Finished"));
    return {};
}

}  // namespace

UpdaterPlugin::UpdaterPlugin(ResourceTable& resources, UpdaterOptions options)
    : resources_(resources), options_(std::move(options)) {}

PluginSpec updater_plugin(UpdaterOptions options) {
    // The options are kept in the factory and copied into each plugin it makes. The resource table
    // is held by reference, so the host's table must outlive the plugin.
    return {"updater", [options = std::move(options)](PluginHost& host) {
                return std::make_shared<UpdaterPlugin>(host.resources, options);
            }};
}

PluginResult UpdaterPlugin::call(const PluginCall& c) {
    if (c.command == "check") return check(c);
    if (c.command == "download") return download(c, false);
    if (c.command == "download_and_install") return download(c, true);
    if (c.command == "install") return install(c);
    return not_mine();
}

// The key, the application's version and the endpoint list are checked before any request. The
// endpoints are then tried in order until one gives a usable answer.
PluginResult UpdaterPlugin::check(const PluginCall& c) {
    const auto settings = c.app.plugin_settings(name());
    auto key = configured_key(settings);
    if (!key) return error(key.error());
    if (minisign::is_unusable_key(*key))
        return error(
            "the updater's public key is a placeholder that cannot verify any update; a release build must carry "
            "the maker's key");
    auto current = parse_version(options_.current_version);
    if (!current) return error("the application's own version: " + current.error());
    const auto feeds = endpoints(settings);
    if (feeds.empty()) return error("the updater has no endpoints configured");

    std::string last_error;
    for (const auto& endpoint : feeds) {
        auto record = fetch_record(options_, endpoint);
        if (!record) {
            // Only the last endpoint's failure reaches the page; earlier ones are overwritten.
            last_error = record.error();
            continue;
        }
        // The first readable feed decides. If it offers 1.2.0 while 1.2.0 is running, the answer
        // is null, and later endpoints are not asked for something newer.
        if (!*record || compare_versions((*record)->version, *current) <= 0) return reply(nullptr);
        ReleaseRecord& r = **record;
        Json out = Json::object();
        // These copies are taken before the record is moved into the Update below; afterwards `r`
        // no longer holds its texts.
        Json raw = r.raw;
        const std::string version = r.version_text;
        Json date = r.pub_date ? Json(*r.pub_date) : Json(nullptr);
        Json body = r.notes ? Json(*r.notes) : Json(nullptr);
        const ResourceId rid = resources_.add(std::make_shared<Update>(std::move(r)));
        out["rid"] = rid;
        out["currentVersion"] = options_.current_version;
        out["version"] = version;
        out["date"] = std::move(date);
        out["body"] = std::move(body);
        out["rawJson"] = std::move(raw);
        return reply(std::move(out));
    }
    return error("no update feed could be read: " + last_error);
}

PluginResult UpdaterPlugin::download(const PluginCall& c, bool then_install) {
    auto rid = quill::take_arg<ResourceId>(c.payload, c.command, "rid");
    if (!rid) return error(rid.error());
    auto on_event = c.channel_arg("onEvent");
    if (!on_event) return error(on_event.error());
    auto update = resources_.get<Update>(*rid);
    if (!update) return error(update.error());
    // Arguments are checked before claiming, so a malformed call does not disturb a download in
    // progress.
    if (!(*update)->claim()) return error("this update is already being downloaded or installed");
    Claim claim{**update};

    auto file = private_package_file(c.app.dirs().cache);
    if (!file) return error(file.error());
    auto& [path, fd] = *file;
    if (auto s = stream_package(options_, (*update)->record, fd.get(), *on_event); !s) {
        ::unlink(path.c_str());
        return error(s.error());
    }
    // Closed before the path is published; install opens the file again by its path.
    fd.reset();
    {
        std::lock_guard lock((*update)->mutex);
        // A repeated download replaces the earlier package, whose file would otherwise be left
        // behind with nothing pointing to it.
        if ((*update)->package) ::unlink((*update)->package->c_str());
        (*update)->package = path;
    }
    if (!then_install) return reply(nullptr);
    // install makes its own claim and would be refused while this one is held. The same call can
    // be passed on because its payload carries the `rid`.
    claim.update.release();
    return install(c);
}

PluginResult UpdaterPlugin::install(const PluginCall& c) {
    auto rid = quill::take_arg<ResourceId>(c.payload, c.command, "rid");
    if (!rid) return error(rid.error());
    auto update = resources_.get<Update>(*rid);
    if (!update) return error(update.error());
    if (!(*update)->claim()) return error("this update is already being downloaded or installed");
    Claim claim{**update};

    std::optional<fs::path> package;
    {
        // Swapping with an empty optional takes the package out of the Update, so a second install
        // without a new download reports that there is none. This holds after a failed install
        // too.
        std::lock_guard lock((*update)->mutex);
        package.swap((*update)->package);
    }
    if (!package) return error("the update has not been downloaded");
    // The package goes whatever happens below.
    struct Remove {
        const fs::path& path;
        ~Remove() { ::unlink(path.c_str()); }
    } remove{*package};

    // Read from the settings again rather than remembered from check, so the key configured now is
    // the one that counts.
    auto key = configured_key(c.app.plugin_settings(name()));
    if (!key) return error(key.error());
    auto signature = minisign::parse_signature((*update)->record.signature);
    if (!signature) return error("the update's signature is unusable: " + signature.error() + "; nothing was installed");
    // Must come before the trusted comment is used below: until this succeeds, its text is only
    // what the feed supplied.
    if (auto ok = minisign::verify_file(*key, *signature, *package); !ok)
        return error("the update does not verify: " + ok.error() + "; nothing was installed");
    // The feed is not signed: only the signed comment says which release this is.
    auto current = parse_version(options_.current_version);
    if (!current) return error("the application's own version: " + current.error() + "; nothing was installed");
    if (auto tied = check_signed_release(signature->trusted_comment, (*update)->record, *current); !tied)
        return error("the update's signature does not name this release: " + tied.error() + "; nothing was installed");

    const char* app_image = std::getenv("APPIMAGE");
    // Reached only after verification, so an installation that is not an AppImage still learns
    // first whether the package is good. The downloaded file is removed in this case as well.
    if (!app_image || !*app_image) return error(std::string(k_cannot_update_itself));
    // The package is copied beside the AppImage, not renamed from the cache, which may be on
    // another file system. A relative APPIMAGE is taken from the current folder.
    if (auto s = replace_file_whole(fs::absolute(app_image), *package); !s)
        return error("the update could not be installed: " + s.error());
    return reply(nullptr);
}

}  // namespace shell::plugins
