// The mesh commands and the run over the headless app and the real model
// store: the resolution header, readiness at its size limit (sparse files),
// refusals, and whole runs of the tiny checkpoint (made ready by a sparse
// gap inside the archive) with their progress, cancels that keep the
// engine, and the result buffer.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <fstream>
#include <functional>
#include <new>

#include "command_harness.hpp"
#include "core/compute_threads.hpp"
#include "models/residency.hpp"
#include "local_mesh/mesh_run.hpp"
#include "ml/picture.hpp"
#include "temp_folder.hpp"

namespace {

// Googletest calls SetUp once, after main has begun and before the first test, so the thread count
// is in place before a test loads or runs an engine.
struct OneThread : ::testing::Environment {
    void SetUp() override { quill::set_compute_threads(1); }
};
// The initialiser is here for its side effect: it registers the environment during static
// initialisation, ahead of RUN_ALL_TESTS. Googletest takes ownership of the object and deletes it,
// so nothing here may.
const auto* const k_one_thread = ::testing::AddGlobalTestEnvironment(new OneThread);

namespace fs = std::filesystem;
namespace commands = quill::commands;
namespace mesh = quill::local_mesh;
using quill::json::Json;
using quill::testing::TempFolder;

const fs::path k_tiny = fs::path(QUILL_MESH_TEST_DIR) / "tiny" / "model.ckpt";

// Reads four bytes, lowest first: 50 4b 05 06 gives 0x06054b50. Each byte is widened to 32
// unsigned bits before its shift, because a plain byte would become a signed int and a high one
// would overflow at 24 bits. The caller must make sure that at + 4 lies within the buffer.
std::uint32_t le32(const std::vector<std::uint8_t>& b, std::size_t at) {
    return std::uint32_t{b[at]} | std::uint32_t{b[at + 1]} << 8 | std::uint32_t{b[at + 2]} << 16 |
           std::uint32_t{b[at + 3]} << 24;
}

// The tiny checkpoint with a sparse gap before its central directory, so it
// is as large as a ready model file while holding the same entries.
void install_padded_checkpoint(const fs::path& target) {
    std::ifstream in(k_tiny, std::ios::binary);
    std::vector<std::uint8_t> b{std::istreambuf_iterator<char>(in), {}};
    // A zip file's end record is 22 bytes long when it has no comment, so it starts that far from
    // the end; the signature check below proves the guess. A failed ASSERT leaves only this
    // helper, and the calling test goes on.
    const std::size_t end = b.size() - 22;  // torch writes no archive comment
    ASSERT_EQ(le32(b, end), 0x06054b50u);
    // Bytes 16 to 19 of the end record hold the offset of the central directory.
    const std::uint32_t dir = le32(b, end + 16);
    // The finished file is the original size plus this gap, so it ends up strictly above the limit
    // whatever the checkpoint's own size is.
    const std::uint64_t gap = mesh::k_ready_above;
    // The field has 32 bits, so directory offset and gap together must stay below 4 GiB. It is the
    // one offset to patch: the entries lie before the gap and keep the offsets that the directory
    // records for them.
    const auto moved = static_cast<std::uint32_t>(dir + gap);
    for (int i = 0; i < 4; ++i) b[end + 16 + static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(moved >> (8 * i));
    fs::create_directories(target.parent_path());
    std::ofstream out(target, std::ios::binary);
    out.write(reinterpret_cast<const char*>(b.data()), dir);
    // Writing after a seek past the end leaves a hole that reads as zeros and, where the file
    // system supports it, takes no disk space.
    out.seekp(static_cast<std::streamoff>(dir + gap));
    out.write(reinterpret_cast<const char*>(b.data() + dir), static_cast<std::streamsize>(b.size() - dir));
}

std::vector<std::uint8_t> disc_picture() {
    // All bytes start at zero, so everything outside the disc is transparent and the picture
    // brings its own cut-out. The test below is strict: on the middle row the disc runs from x =
    // 51 to x = 149.
    quill::ml::Picture p{200, 160, quill::ml::PixelLayout::rgba8, std::vector<std::uint8_t>(200 * 160 * 4, 0)};
    for (int y = 0; y < 160; ++y)
        for (int x = 0; x < 200; ++x)
            if ((x - 100) * (x - 100) + (y - 80) * (y - 80) < 50 * 50) {
                std::uint8_t* px = &p.pixels[static_cast<std::size_t>((y * 200 + x) * 4)];
                px[0] = 220;
                px[1] = static_cast<std::uint8_t>(x);
                px[2] = 40;
                px[3] = 255;
            }
    auto png = quill::ml::encode_png(p);
    EXPECT_TRUE(png);
    return *png;
}

class MeshCommands : public ::testing::Test {
protected:
    void SetUp() override {
        app_ = std::make_unique<shell::testing::HeadlessApp>(dir_.path());
        // The app owns the state through the shared pointer; state_ only borrows it and is valid
        // as long as app_ is.
        state_ = &app_->manage(std::make_shared<quill::local_mesh::LocalMeshState>());
        // The shape has to match the tiny checkpoint's weights and be set before the first run
        // loads the engine; a wrong width is reported as a shape error when the network runs.
        state_->shape = {128, 2, 128, 2};
        harness_ = std::make_unique<quill::testing::CommandHarness>(*app_);
        model_dir_ = dir_ / "data" / "local-models" / "mesh" / "triposr";
    }
    // The residency registry is reached through a free function and outlives the fixture. An entry
    // left behind would be seen by the later tests that look for a "3D model" row.
    void TearDown() override { quill::models::forget_resident(quill::models::engine_kind::mesh); }

    commands::CommandResult call(commands::CommandHandler body, const char* name, Json payload = Json::object()) {
        auto c = harness_->call(name, std::move(payload));
        return body(c);
    }
    commands::CommandResult generate(std::vector<std::uint8_t> body, commands::Headers headers = {}) {
        auto c = harness_->call_bytes("local_mesh_generate", quill::Bytes(body.begin(), body.end()), std::move(headers));
        return commands::local_mesh_generate(c);
    }
    // A run with its progress recorded; `on_progress` may act (cancel).
    quill::Result<std::vector<std::uint8_t>> run(std::uint32_t res,
                                                 const std::function<void(std::string_view, float)>& on_progress = {}) {
        // Cleared for each run, so that saw() speaks of the latest run alone.
        stages_.clear();
        return mesh::generate_mesh(*app_, *state_, disc_picture(), res, [&](std::string_view s, float f) {
            // Recorded before the callback acts, so a stage whose callback cancels or throws is
            // still in the list.
            stages_.emplace_back(std::string(s), f);
            if (on_progress) on_progress(s, f);
        });
    }
    // Takes the slot's lock to look inside. A lock that fails also answers false, so a false
    // result alone does not tell an empty slot from a poisoned one.
    bool loaded() {
        auto guard = state_->slot.lock("3D engine");
        return guard && (*guard)->has_value();
    }
    bool saw(std::string_view stage) const {
        for (const auto& [s, f] : stages_)
            if (s == stage) return true;
        return false;
    }

    // Members are destroyed in reverse order: the harness before the app it refers to, and the
    // folder last, after the app that works in it.
    TempFolder dir_{"mesh-cmd"};
    std::unique_ptr<shell::testing::HeadlessApp> app_;
    quill::local_mesh::LocalMeshState* state_ = nullptr;
    std::unique_ptr<quill::testing::CommandHarness> harness_;
    fs::path model_dir_;
    std::vector<std::pair<std::string, float>> stages_;
};

// Success gives an empty string, so comparing with an expected message also fails when the command
// wrongly succeeds.
std::string error_of(const commands::CommandResult& r) { return r ? "" : r.error(); }

TEST(MeshResolution, HeaderTable) {
    // Text that is no unsigned number falls back to 128, and numbers are then held to 64..256. The
    // twenty-digit case is above what 64 bits can hold, yet it counts as a very large number and
    // gives 256, not the default.
    const std::pair<std::optional<std::string>, std::uint32_t> cases[] = {
        {std::nullopt, 128}, {"abc", 128}, {"32", 64}, {"1000", 256}, {"+100", 100},
        {"64", 64},          {"65", 65},   {"", 128},  {"-5", 128},   {"99999999999999999999", 256}};
    for (const auto& [header, want] : cases) {
        SCOPED_TRACE(header.value_or("(none)"));
        EXPECT_EQ(mesh::clamp_resolution(mesh::requested_resolution(header)), want);
    }
}

TEST_F(MeshCommands, ReadyOnlyAboveTheSizeLimit) {
    auto r = call(commands::local_mesh_model_ready, "local_mesh_model_ready");
    ASSERT_TRUE(r) << r.error();
    // With no model folder at all the answer is a plain false, not an error.
    EXPECT_EQ(std::get<Json>(r->value), Json(false));
    fs::create_directories(model_dir_);
    const fs::path file = model_dir_ / "model.ckpt";
    std::ofstream(file).close();
    // The limit itself is not enough; one byte more is. The file's content plays no part, as it is
    // nothing but zeros.
    for (auto [size, ready] : {std::pair{mesh::k_ready_above, false}, {mesh::k_ready_above + 1, true}}) {
        fs::resize_file(file, size);  // sparse
        auto answer = call(commands::local_mesh_model_ready, "local_mesh_model_ready");
        ASSERT_TRUE(answer);
        EXPECT_EQ(std::get<Json>(answer->value), Json(ready)) << size;
    }
}

TEST_F(MeshCommands, RefusalsBeforeAnyWork) {
    auto wrong = call(commands::local_mesh_download_file, "local_mesh_download_file",
                      {{"url", "https://example.invalid/model.bin"}, {"file", "model.bin"}, {"sha256", nullptr},
                       {"onEvent", "__CHANNEL__:7"}});
    EXPECT_EQ(error_of(wrong), "unexpected 3D model file: model.bin");
    // The name is refused before the model folder is created.
    EXPECT_FALSE(fs::exists(model_dir_));

    auto c = harness_->call("local_mesh_generate", Json::array({1, 2, 3}));
    EXPECT_EQ(error_of(commands::local_mesh_generate(c)), "expected the picture's bytes");
    // The size is checked before the model: neither this body nor the next has a model to run on,
    // but only the one over the limit is told about its size. A body of exactly the limit passes
    // on to the readiness check.
    EXPECT_EQ(error_of(generate(std::vector<std::uint8_t>(mesh::k_max_picture_body + 1, 0))), "that picture is too large");
    EXPECT_EQ(error_of(generate(std::vector<std::uint8_t>(mesh::k_max_picture_body, 0))),
              "the 3D model isn't downloaded yet (Settings → AI)");

    install_padded_checkpoint(model_dir_ / "model.ckpt");
    // The model now counts as ready, so the two bytes get as far as decoding and fail there, ahead
    // of the engine's load.
    EXPECT_EQ(error_of(generate({'n', 'o'})), "that picture could not be read (use a PNG, JPEG or WebP)");
    EXPECT_FALSE(loaded());  // nothing was locked or loaded
}

TEST_F(MeshCommands, WholeRunsOnTheTinyCheckpoint) {
    install_padded_checkpoint(model_dir_ / "model.ckpt");
    // Checked again here because a failed ASSERT in the helper would not have stopped this test.
    ASSERT_GT(fs::file_size(model_dir_ / "model.ckpt"), mesh::k_ready_above);

    // Through the command: the result buffer and the progress events.
    auto reply = generate(disc_picture(), {{"x-resolution", "64"}});
    ASSERT_TRUE(reply) << reply.error();
    const auto& buf = std::get<quill::Bytes>(reply->value);
    ASSERT_GE(buf.size(), 12u);
    EXPECT_EQ(std::string(buf.begin(), buf.begin() + 4), "TMSH");
    const std::uint32_t v = le32(buf, 4), f = le32(buf, 8);
    ASSERT_GT(v, 0u);
    ASSERT_GT(f, 0u);
    // After the 12 header bytes (tag and two counts) come 15 bytes a vertex, three position floats
    // and three more bytes, then three 32-bit ids a triangle. With 100 vertices and 200 triangles
    // that is 12 + 1500 + 2400 = 3912 bytes.
    ASSERT_EQ(buf.size(), 12 + 15 * std::size_t{v} + 12 * std::size_t{f});
    std::vector<float> pos(3 * std::size_t{v});
    std::memcpy(pos.data(), buf.data() + 12, pos.size() * 4);
    for (float x : pos) ASSERT_LE(std::fabs(x), 0.87f);
    std::vector<std::uint32_t> tri(3 * std::size_t{f});
    // Copied out instead of read in place: the ids start at 12 + 15 * v, which is often not a
    // multiple of four (27 for one vertex).
    std::memcpy(tri.data(), buf.data() + 12 + 15 * std::size_t{v}, tri.size() * 4);
    for (std::uint32_t id : tri) ASSERT_LT(id, v);
    // The sign depends on the winding, so triangles turned inside out would give a negative
    // volume.
    EXPECT_GT(mesh::signed_volume(pos, tri), 0.0);

    std::vector<std::string> stages;
    for (const auto& e : app_->recorded_events().taken()) {
        ASSERT_EQ(e.event, "local-mesh-progress");
        ASSERT_EQ(e.payload.begin().key(), "stage");  // stage before fraction
        // A stage may report many fractions. Only changes of stage are kept, so the order is
        // tested and a stage that came back later would show.
        if (stages.empty() || stages.back() != e.payload["stage"].get<std::string>())
            stages.push_back(e.payload["stage"].get<std::string>());
    }
    EXPECT_EQ(stages, (std::vector<std::string>{"prepare", "load", "encode", "field", "mesh", "colour"}));
    EXPECT_TRUE(loaded());

    // A second run keeps the engine: no "load".
    auto again = run(64);
    ASSERT_TRUE(again) << again.error();
    EXPECT_FALSE(saw("load"));
    EXPECT_EQ(*again, buf);  // the same picture gives the same mesh

    // Cancels in "encode" and in "field" end the run; the engine stays.
    for (const char* stage : {"encode", "field"}) {
        SCOPED_TRACE(stage);
        auto cancelled = run(64, [&](std::string_view s, float) {
            // Setting the flag from inside the progress callback makes the cancel land in a known
            // stage, independent of timing.
            if (s == stage) state_->cancel = true;
        });
        ASSERT_FALSE(cancelled);
        EXPECT_EQ(cancelled.error(), "cancelled");
        EXPECT_TRUE(loaded());
    }

    // A cancel given before a run does not cancel it.
    auto c = harness_->call("local_mesh_cancel", Json::object());
    ASSERT_TRUE(commands::local_mesh_cancel(c));
    auto after = run(64);
    ASSERT_TRUE(after) << after.error();
    EXPECT_FALSE(saw("load"));

    // Unload empties the slot; delete removes the folder, and again succeeds.
    ASSERT_TRUE(call(commands::local_mesh_unload, "local_mesh_unload"));
    EXPECT_FALSE(loaded());
    ASSERT_TRUE(call(commands::local_mesh_delete_model, "local_mesh_delete_model"));
    EXPECT_FALSE(fs::exists(model_dir_));
    EXPECT_TRUE(call(commands::local_mesh_delete_model, "local_mesh_delete_model"));
}

TEST_F(MeshCommands, AnIncompleteCheckpointIsNotKept) {
    fs::create_directories(model_dir_);
    const fs::path file = model_dir_ / "model.ckpt";
    std::ofstream(file) << "not a checkpoint";
    // Padded past the limit so that the file counts as ready and the failure comes from the
    // loader, which finds no zip end record.
    fs::resize_file(file, mesh::k_ready_above + 1);
    auto r = run(64);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "could not load the 3D model: not a zip archive (no end record)");
    EXPECT_FALSE(loaded());
    // A failed load must not leave the engine listed as resident.
    for (const auto& row : quill::models::residency_registry().snapshot()) EXPECT_NE(row.slot, "3D model");
}

// A run whose work throws (here the progress emitter, as an event channel
// out of memory would) answers the exception's text; the lock is not
// poisoned, the engine is dropped with its residency entry, and the next
// run loads again and works.
TEST_F(MeshCommands, AThrowingRunIsContainedAndTheNextRunWorks) {
    install_padded_checkpoint(model_dir_ / "model.ckpt");
    auto has_entry = [] {
        for (const auto& row : quill::models::residency_registry().snapshot())
            if (row.slot == "3D model") return true;
        return false;
    };
    for (const char* stage : {"load", "encode", "field", "colour"}) {
        SCOPED_TRACE(stage);
        auto r = run(64, [&](std::string_view s, float) {
            if (s == stage) throw std::bad_alloc();
        });
        ASSERT_FALSE(r);
        // This is the text that the standard library's what() returns for the exception.
        EXPECT_EQ(r.error(), "std::bad_alloc");
        // Asked separately, since loaded() would be false for a poisoned lock too.
        EXPECT_FALSE(state_->slot.is_poisoned());
        EXPECT_FALSE(loaded());
        EXPECT_FALSE(has_entry());

        auto good = run(64);
        ASSERT_TRUE(good) << good.error();
        EXPECT_TRUE(loaded());
        EXPECT_TRUE(has_entry());
        // Emptying the slot makes the next round load the engine anew, so each stage is tested
        // from the same start.
        ASSERT_TRUE(call(commands::local_mesh_unload, "local_mesh_unload"));
    }
}

}  // namespace
