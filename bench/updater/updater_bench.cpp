// The updater's two heavy steps against the usual programs, in the same run,
// interleaved, best of each:
//   - pre-hashed minisign verification of a package (BLAKE2b-512 of the
//     file, streamed, then Ed25519) against `b2sum` of the same file;
//   - the updater's download into its private file (with its progress
//     events) against `curl -o` from the same scripted HTTPS server over the
//     test network's veth pair.
//
//   updater_bench [MiB] [rounds]     (defaults 256 and 3; needs root)
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "headless_app.hpp"
#include "minisign_writer.hpp"
#include "net_lab.hpp"
#include "shell/plugins/updater/minisign.hpp"
#include "shell/plugins/updater/release_feed.hpp"
#include "shell/plugins/updater/updater_plugin.hpp"
#include "report.hpp"

namespace fs = std::filesystem;
using quill::testing::NetLab;
namespace ms = shell::plugins::minisign;

namespace {
// The steady clock never jumps when the system time is adjusted, so a round's duration cannot come
// out negative or skewed.
double seconds_since(std::chrono::steady_clock::time_point t) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t).count();
}
// Returns the exit status, so main can report and leave in one statement. Inside main the
// unqualified name means this one; quill::fail, used in the invoke lambda, builds an error Result
// instead.
int fail(const std::string& why) {
    std::fprintf(stderr, "updater_bench: %s\n", why.c_str());
    return 1;
}
}  // namespace

int main(int argc, char** argv) {
    const std::size_t mib = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 256;
    const int rounds = argc > 2 ? std::atoi(argv[2]) : 3;
    NetLab& lab = NetLab::get();
    lab.start();
    if (!lab.ok()) return fail(lab.reason());

    // MiB to bytes: 256 << 20 is 268435456. The rates below divide by 1e6 instead, so they are in
    // decimal MB/s and that package counts as 268.4 MB.
    const std::size_t size = mib << 20;
    const std::string bytes = quill::testing::pattern_bytes(size, 18);
    const auto key = quill::testing::TestKey::generate();
    const std::string signature = key.sign(bytes, true);
    // On Linux /dev/shm is memory-backed, which keeps disk speed out of the figures for both
    // sides. The process id in the folder name keeps simultaneous runs apart.
    fs::path dir = fs::exists("/dev/shm") ? fs::path("/dev/shm") : fs::temp_directory_path();
    dir /= "quill-updater-bench-" + std::to_string(getpid());
    fs::create_directories(dir);
    const fs::path package = dir / "package.AppImage";
    // The stream is a temporary, destroyed at the end of this statement, so the file is flushed
    // and closed before anything reads it.
    std::ofstream(package, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));

    // Verification against b2sum.
    auto pk = ms::parse_public_key(key.public_file());
    auto sig = ms::parse_signature(signature);
    // Both results are dereferenced in the timed loop, so they are checked once here, outside the
    // timing.
    if (!pk || !sig) return fail("the test key or signature does not parse");
    const std::vector<std::string> b2sum = {"b2sum", package.string()};
    double best_verify = 0, best_b2sum = 0;
    for (int r = 0; r < rounds; ++r) {
        auto t0 = std::chrono::steady_clock::now();
        if (auto ok = ms::verify_file(*pk, *sig, package); !ok) return fail(ok.error());
        // The highest rate wins, so a round slowed by other load does not count. With 256 MiB, 0.5
        // s gives 268.4 / 0.5 = 536.9 MB/s.
        best_verify = std::max(best_verify, size / 1e6 / seconds_since(t0));
        t0 = std::chrono::steady_clock::now();
        // This time includes starting the b2sum process, which weighs more the smaller the package
        // is.
        if (auto c = quill::testing::run_program(b2sum); !c) return fail(c.error());
        best_b2sum = std::max(best_b2sum, size / 1e6 / seconds_since(t0));
    }

    // Download against curl -o.
    lab.put_file("package.AppImage", bytes);
    // The platform key comes from release_target(), so the entry matches whatever target this was
    // built for. Version 9.0.0 is above the current_version set below, which is what makes the
    // check offer an update.
    shell::plugins::Json feed{{"version", "9.0.0"},
                              {"platforms", {{std::string(shell::plugins::release_target()),
                                              {{"url", "https://site.test/f/package.AppImage"}, {"signature", signature}}}}}};
    lab.put_file("latest.json", feed.dump());
    const auto settings = lab.settings();
    shell::plugins::UpdaterOptions options;
    options.current_version = "0.38.91";
    // The lab's resolver and CA file let the updater reach site.test and accept its certificate;
    // curl gets the same through --resolve and --cacert.
    options.resolve = settings.resolver;
    options.ca_file = settings.ca_file;
    shell::testing::HeadlessApp app(dir / "app", {shell::plugins::updater_plugin(options)});
    app.set_plugin_settings("updater", shell::plugins::Json{{"endpoints", {"https://site.test/f/latest.json"}},
                                                            {"pubkey", key.public_file_base64()}});
    auto* updater = app.plugin<shell::plugins::UpdaterPlugin>();
    const shell::plugins::Headers headers;
    const shell::GrantedScopes scopes;
    auto invoke = [&](std::string_view command, shell::plugins::Json args) -> quill::Result<shell::plugins::Json> {
        const quill::IpcPayload payload{shell::plugins::Json::parse(args.dump())};
        auto r = updater->call(shell::plugins::PluginCall{command, payload, headers, app, scopes, "main",
                                                          [](std::uint32_t id) {
                                                              return std::make_shared<shell::testing::RecordingChannel>(id);
                                                          }});
        // Two layers can fail: an empty outer value means no reply came, while an inner error
        // carries the command's own message.
        if (!r || !*r) return quill::fail(r ? r->error() : "no reply");
        return std::get<shell::plugins::Json>(**r);
    };
    const std::vector<std::string> curl = {"curl", "-sS", "-o", (dir / "curl.bin").string(), "--cacert",
                                           lab.ca_file().string(), "--resolve", "site.test:443:203.0.113.10",
                                           "https://site.test/f/package.AppImage"};
    // Untimed. The updater goes first in each round, so without this its first download alone
    // would pay for the server's cold start.
    if (auto warm = quill::testing::run_program(curl); !warm) return fail(warm.error());  // the server caches it
    double best_ours = 0, best_curl = 0;
    for (int r = 0; r < rounds; ++r) {
        // Each round needs a new check, because closing the resource at the end of the previous
        // one ends the life of its rid. The clock starts only afterwards, so the check is not
        // measured.
        auto update = invoke("check", shell::plugins::Json::object());
        // A successful reply that is not an object means nothing was offered, so there is no rid
        // to download.
        if (!update || !update->is_object()) return fail(update ? "check found no update" : update.error());
        const auto rid = (*update)["rid"];
        auto t0 = std::chrono::steady_clock::now();
        // The value has the "__CHANNEL__:" plus decimal id form, here id 1, for which the factory
        // in invoke supplies a recording channel to take the progress events.
        if (auto d = invoke("download", {{"rid", rid}, {"onEvent", "__CHANNEL__:1"}}); !d) return fail(d.error());
        best_ours = std::max(best_ours, size / 1e6 / seconds_since(t0));
        (void)app.resources().close(rid.get<std::uint32_t>());  // removes the package
        // The warm-up or the previous round left this file; removing it makes curl create a new
        // one each time rather than truncate a full one inside the timing.
        fs::remove(dir / "curl.bin");
        t0 = std::chrono::steady_clock::now();
        if (auto c = quill::testing::run_program(curl); !c) return fail(c.error());
        best_curl = std::max(best_curl, size / 1e6 / seconds_since(t0));
    }
    // The package, the app's folder and curl's output all lie under this one folder.
    fs::remove_all(dir);
    lab.stop();

    // Figures are printed only after both loops have finished, so a run that fails midway leaves
    // no partial results on standard output.
    std::printf("package size: %zu MiB\n", mib);
    std::printf("rounds: %d\n", rounds);
    std::printf("pre-hashed verification: %.1f MB/s\n", best_verify);
    std::printf("b2sum: %.1f MB/s\n", best_b2sum);
    quill::bench::print_baseline_command(b2sum);
    quill::bench::print_rate_ratio("updater verification vs b2sum", best_verify, best_b2sum, "MB/s");
    std::printf("updater download: %.1f MB/s\n", best_ours);
    std::printf("curl -o: %.1f MB/s\n", best_curl);
    quill::bench::print_baseline_command(curl);
    quill::bench::print_rate_ratio("updater download vs curl -o", best_ours, best_curl, "MB/s");
    return 0;
}
