// The cost of the media job frame and of keeping a LoRA.
//
//   media_job: local_media_generate with a fake quillmark-sd that only writes
//   its output, against starting that same program directly (fork, exec,
//   wait) with the same arguments; ms per job over 100 jobs each.
//   lora_save_1gib: local_lora_save of a 1 GiB LoRA (write, hash, fsync,
//   rename, folder fsync) against `cp` of the same bytes, `sync` of the copy
//   and its folder, and `sha256sum`; MB/s, best of two alternating rounds.
//
// Everything lives in a scratch folder under /tmp, removed at the end.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "core/ipc_args.hpp"
#include "core/strict_json.hpp"
#include "headless_app.hpp"
#include "job_process/child_process.hpp"
#include "job_process/run_job_process.hpp"
#include "local_media/local_media_state.hpp"
#include "local_media/media_models.hpp"
#include "local_media/media_programs.hpp"
#include "local_media/picture_video.hpp"
#include "lora/lora_save.hpp"
#include "report.hpp"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace quill;

namespace {

constexpr int k_jobs = 100;
constexpr std::size_t k_lora_bytes = std::size_t{1} << 30;

double ms_since(Clock::time_point start) {
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

void write_text(const fs::path& path, const std::string& text) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

fs::path write_fake_sd(const fs::path& bin) {
    std::string script =
        "#!/bin/sh\nout=''; prev=''\nfor a in \"$@\"; do [ \"$prev\" = --output ] && out=\"$a\"; prev=\"$a\"; done\n"
        "printf 'PNG' > \"$out\"\nexit 0\n#";
    script.resize(70'000, '-');
    script.push_back('\n');
    const fs::path path = bin / "quillmark-sd";
    write_text(path, script);
    ::chmod(path.c_str(), 0755);
    return path;
}

void bench_media_jobs(const fs::path& root) {
    shell::testing::HeadlessApp app(root / "app");
    auto& state = app.manage(std::make_shared<local_media::LocalMediaState>());
    local_media::set_media_programs_dir(root / "bin");
    const fs::path program = write_fake_sd(root / "bin");
    const fs::path models = app.dirs().data / "local-models";
    write_text(models / "media" / "flux-dev" / "f.gguf", std::string(4096, 'w'));
    for (const auto& row : local_media::word_list_table()) write_text(models / "sd-word-lists" / local_media::k_word_lists_version / row.file, "x");
    auto request = json::decode<local_media::MediaRequest>(json::Json::parse(R"({"model": "flux-dev", "mode": "image",
        "files": [{"role": "diffusion_model", "file": "f.gguf"}], "prompt": "a cat", "width": 512, "height": 512,
        "steps": 20, "sampler": "euler"})"));
    auto channel = std::make_shared<shell::testing::RecordingChannel>(1);

    // The same program with the same kind of command line, started directly,
    // and as a job process alone (own group, pipes, standard-error reader).
    const fs::path work = root / "direct";
    fs::create_directories(work);
    write_text(work / "prompt.txt", "a cat");
    job_process::SpawnOptions options;
    options.program = program;
    options.args = {"--mode", "img_gen", "--diffusion-model", (models / "media/flux-dev/f.gguf").string(),
                    "--prompt-file", (work / "prompt.txt").string(), "--width", "512", "--height", "512",
                    "--steps", "20", "--sampling-method", "euler", "--seed", "-1", "--flash-attn", "off",
                    "--conv-direct", "off", "--output", (work / "out.png").string(), "--disable-image-metadata"};
    options.work_dir = work;
    options.stdout_mode = job_process::Stdio::null;
    options.stderr_mode = job_process::Stdio::null;
    std::atomic<std::int32_t> pid{0};
    std::atomic<bool> cancel{false};
    const job_process::JobCommand command{program, options.args, work, std::nullopt, {}};

    // Interleaved, so that the load of a shared machine falls on all three alike.
    double frame_ms = 0, direct_ms = 0, process_ms = 0;
    for (int i = 0; i < k_jobs; ++i) {
        auto start = Clock::now();
        auto r = local_media::generate_media(app, state, *request, channel, "bench-" + std::to_string(i));
        frame_ms += ms_since(start);
        if (!r) {
            std::fprintf(stderr, "generate failed: %s\n", r.error().c_str());
            std::exit(1);
        }
        start = Clock::now();
        auto child = job_process::spawn_process(options);
        if (!child || !child->wait()) std::exit(1);
        direct_ms += ms_since(start);
        fs::remove(work / "out.png");
        start = Clock::now();
        if (!job_process::run_job_process(command, pid, cancel, [](std::string_view) {})) std::exit(1);
        process_ms += ms_since(start);
        fs::remove(work / "out.png");
    }
    frame_ms /= k_jobs;
    direct_ms /= k_jobs;
    process_ms /= k_jobs;
    local_media::set_media_programs_dir(std::nullopt);

    std::printf("media_job: %.2f ms per job (%d jobs, frame and fake program)\n", frame_ms, k_jobs);
    std::printf("direct_program: %.2f ms per job (%d runs)\n", direct_ms, k_jobs);
    std::printf("run_job_process: %.2f ms per job (%d runs, the same program as a job process)\n", process_ms, k_jobs);
    std::printf("baseline command: the fake media program started directly (%d runs)\n", k_jobs);
    quill::bench::print_time_ratio("media_job", frame_ms, direct_ms, "ms per job");
    quill::bench::print_time_ratio("run_job_process", process_ms, direct_ms, "ms per job");
}

void bench_lora_save(const fs::path& root) {
    shell::testing::HeadlessApp app(root / "lora-app");
    const std::string header = R"({"loraId":"custom-bench","file":"bench.safetensors"})";
    const std::string head = R"({"unet.lora_A.weight":{"dtype":"F16","shape":[1],"data_offsets":[0,2]}})";
    Bytes body;
    body.reserve(4 + header.size() + k_lora_bytes);
    for (int shift : {24, 16, 8, 0}) body.push_back(static_cast<std::uint8_t>((header.size() >> shift) & 0xff));
    body.insert(body.end(), header.begin(), header.end());
    const std::size_t lora_at = body.size();
    for (int i = 0; i < 8; ++i) body.push_back(static_cast<std::uint8_t>((head.size() >> (8 * i)) & 0xff));
    body.insert(body.end(), head.begin(), head.end());
    std::uint32_t x = 2463534242u;
    while (body.size() < lora_at + k_lora_bytes) {
        x ^= x << 13, x ^= x >> 17, x ^= x << 5;
        body.push_back(static_cast<std::uint8_t>(x));
    }
    const double mb = static_cast<double>(k_lora_bytes) / 1e6;

    const fs::path src = root / "lora-src.safetensors", copy = root / "lora-copy";
    {
        std::ofstream out(src, std::ios::binary);
        out.write(reinterpret_cast<const char*>(body.data() + lora_at), static_cast<std::streamsize>(k_lora_bytes));
    }
    auto saved = local_media::media_model_dir(app, "custom-bench");
    if (!saved) std::exit(1);
    // The save is durable (the file and its folder synced before it answers),
    // so the baseline syncs its copy and the copy's folder as well.
    const std::string command = "cp '" + src.string() + "' '" + copy.string() + "' && sync '" + copy.string() + "' '" +
                                root.string() + "' && sha256sum '" + copy.string() + "' > /dev/null";
    // Rounds alternate; each starts from a synced disk without the last
    // round's output, so that no earlier writeback or removal is counted.
    double save_s = 1e9, cp_s = 1e9;
    for (int round = 0; round < 2; ++round) {
        std::error_code ec;
        fs::remove(*saved / "bench.safetensors", ec);
        ::sync();
        auto start = Clock::now();
        auto r = lora::local_lora_save(app, body);
        save_s = std::min(save_s, ms_since(start) / 1000);
        if (!r) {
            std::fprintf(stderr, "save failed: %s\n", r.error().c_str());
            std::exit(1);
        }
        fs::remove(copy, ec);
        ::sync();
        start = Clock::now();
        if (std::system(command.c_str()) != 0) std::exit(1);
        cp_s = std::min(cp_s, ms_since(start) / 1000);
    }

    std::printf("lora_save_1gib: %.1f MB/s (%.0f MB written, fsynced and hashed in %.2f s, best of 2)\n", mb / save_s,
                mb, save_s);
    std::printf("cp_sync_sha256sum_1gib: %.1f MB/s (%.2f s, best of 2)\n", mb / cp_s, cp_s);
    std::printf("baseline command: %s\n", command.c_str());
    quill::bench::print_rate_ratio("lora_save_1gib", mb / save_s, mb / cp_s, "MB/s");
}

}  // namespace

int main() {
    const fs::path root = fs::temp_directory_path() / ("quill-media-bench-" + std::to_string(::getpid()));
    fs::remove_all(root);
    fs::create_directories(root);
    bench_media_jobs(root);
    bench_lora_save(root);
    fs::remove_all(root);
    return 0;
}
