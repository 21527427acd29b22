// mesh_bench <model.ckpt> [--res <n>]... [--planes <file>] <threads>...:
// load, encode, the field at res 128 and 256, surface and colours, total
// and peak RSS of our mesh network on ggml, at each thread count. Prints
// "ours_t<threads>_<figure> <value>" lines that run.sh sets against the
// PyTorch reference's.
// For iterating on one figure: --res (repeatable) times only those grid
// resolutions, and --planes reuses the planes kept in <file> (written by
// the first run that finds no such file) instead of encoding.
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "core/compute_threads.hpp"
#include "local_mesh/mesh_engine.hpp"
#include "local_mesh/surface.hpp"

namespace {

using Clock = std::chrono::steady_clock;
double ms_since(Clock::time_point t) { return std::chrono::duration<double, std::milli>(Clock::now() - t).count(); }

// Builds the same synthetic input on each run, so timings compare like with like. The layout is
// planar: channel c fills 512 * 512 consecutive floats, row by row, with values from 0 to 1. For
// c=1, y=1, x=2 the index is (512 + 1) * 512 + 2 = 262658 and the value is (14 + 3 + 50) / 255,
// about 0.263.
std::vector<float> picture() {
    std::vector<float> p(3 * 512 * 512);
    for (int c = 0; c < 3; ++c)
        for (int y = 0; y < 512; ++y)
            for (int x = 0; x < 512; ++x)
                p[static_cast<std::size_t>((c * 512 + y) * 512 + x)] =
                    static_cast<float>((x * 7 + y * 3 + c * 50) % 256) / 255.0f;
    return p;
}

// Linux gives ru_maxrss in KiB, hence the factor 1024. It is the high-water mark of the whole
// process and never falls between thread counts.
double peak_rss_bytes() {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return static_cast<double>(u.ru_maxrss) * 1024.0;
}

// The planes kept in `path` from an earlier run, or none.
bool read_planes(const char* path, quill::local_mesh::PlaneTables& planes) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return false;
    for (auto& p : planes) {
        // The file has no header, so how much to read for each plane comes from these constants
        // alone.
        p.resize(std::size_t{quill::local_mesh::k_plane_rows} * quill::local_mesh::k_plane_features);
        in.read(reinterpret_cast<char*>(p.data()), static_cast<std::streamsize>(p.size() * sizeof(float)));
    }
    // A file that ends early sets the stream's fail bit, so this returns false with the planes
    // partly filled; the caller then encodes and replaces them.
    return static_cast<bool>(in);
}

// Raw floats in native byte order, plane after plane, the layout read_planes expects.
void write_planes(const char* path, const quill::local_mesh::PlaneTables& planes) {
    std::ofstream out(path, std::ios::binary);
    for (const auto& p : planes)
        out.write(reinterpret_cast<const char*>(p.data()), static_cast<std::streamsize>(p.size() * sizeof(float)));
}

}  // namespace

int main(int argc, char** argv) {
    using namespace quill::local_mesh;
    std::vector<std::uint32_t> resolutions;
    const char* planes_file = nullptr;
    std::vector<int> thread_counts;
    // Starts at 2 because argv[1] is the model; each option consumes its value through ++a.
    for (int a = 2; a < argc; ++a) {
        if (std::strcmp(argv[a], "--res") == 0 && a + 1 < argc)
            resolutions.push_back(static_cast<std::uint32_t>(std::atoi(argv[++a])));
        else if (std::strcmp(argv[a], "--planes") == 0 && a + 1 < argc)
            planes_file = argv[++a];
        else
            thread_counts.push_back(std::atoi(argv[a]));
    }
    if (resolutions.empty()) resolutions = {128, 256};
    if (argc < 3 || thread_counts.empty()) {
        std::fprintf(stderr, "usage: mesh_bench <model.ckpt> [--res <n>]... [--planes <file>] <threads>...\n");
        return 2;
    }
    // The load is timed once, before any thread count is set, and the same figure goes into each
    // total.
    const auto t0 = Clock::now();
    auto engine = load_mesh_engine(argv[1]);
    if (!engine) {
        std::fprintf(stderr, "load: %s\n", engine.error().c_str());
        return 1;
    }
    const double load_ms = ms_since(t0);
    std::printf("load: %.0f ms\n", load_ms);
    const auto pic = picture();
    const std::atomic<bool> cancel{false};
    for (const int threads : thread_counts) {
        quill::set_compute_threads(threads);
        auto t = Clock::now();
        // Starts out holding empty tables, so read_planes has something to fill through *planes.
        quill::Result<PlaneTables> planes{PlaneTables{}};
        // Stays 0 when the planes come from the file, which leaves encoding out of the total.
        double encode_ms = 0;
        if (!planes_file || !read_planes(planes_file, *planes)) {
            planes = encode_picture(*engine, pic, [](std::string_view, float) {}, cancel);
            if (!planes) {
                std::fprintf(stderr, "encode: %s\n", planes.error().c_str());
                return 1;
            }
            // Taken before write_planes, so saving the file is not counted as encoding.
            encode_ms = ms_since(t);
            if (planes_file) write_planes(planes_file, *planes);
        }
        const FieldFunction field = [&](std::span<const float> p) { return query_field(*engine, *planes, p); };
        double field_ms[2] = {0, 0}, surface_ms = 0;
        std::size_t vertices = 0;
        std::size_t r = 0;
        for (const std::uint32_t res : resolutions) {
            t = Clock::now();
            // The epoch value means "not reached yet". The progress callback stamps the moment the
            // "mesh" stage is reported, splitting one extract_surface call into field time before
            // it and surface time after it.
            Clock::time_point mesh_start{};
            auto mesh = extract_surface(field, res, cancel, [&](std::string_view stage, float) {
                if (stage == "mesh") mesh_start = Clock::now();
            });
            // Without a "mesh" report, the whole call counts as field time and the surface time is
            // close to 0.
            if (mesh_start == Clock::time_point{}) mesh_start = Clock::now();
            // The first resolution goes to slot 0 and later ones to slot 1, so the defaults put
            // 128 in slot 0 and 256 in slot 1.
            field_ms[r++ == 0 ? 0 : 1] = std::chrono::duration<double, std::milli>(mesh_start - t).count();
            if (res == resolutions.back()) {
                surface_ms = ms_since(mesh_start);
                // Vertices are a flat array with three numbers each. A failed extraction counts as
                // 0 vertices and is reported below without ending the run.
                vertices = mesh ? mesh->vertices.size() / 3 : 0;
                if (!mesh) std::printf("surface at res %u: %s\n", res, mesh.error().c_str());
            }
        }
        const double total = load_ms + encode_ms + field_ms[1] + surface_ms;
        std::printf("threads %d: encode %.0f ms, field res 128 %.0f ms, field res 256 %.0f ms, "
                    "surface and colours %.0f ms (%zu vertices), total %.0f ms\n",
                    threads, encode_ms, field_ms[0], field_ms[1], surface_ms, vertices, total);
        std::printf("ours_t%d_encode_ms %.1f\nours_t%d_field128_ms %.1f\nours_t%d_field256_ms %.1f\n", threads,
                    encode_ms, threads, field_ms[0], threads, field_ms[1]);
    }
    std::printf("ours_load_ms %.1f\n", load_ms);
    // Read after the last thread count, so the peak covers the load and each run.
    const double rss = peak_rss_bytes();
    std::printf("peak RSS: %.0f MB, %.2f of the 5,177,246,742-byte room\n", rss / 1e6, rss / 5177246742.0);
    return 0;
}
