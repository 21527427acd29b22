// Debian's Blender in background mode, for real: a .blend made here converts
// to a valid .glb, the set-up script rebuilds a two-camera scene, and the
// round-trip script imports a work file, saves the .blend beside it and
// writes the work file again on save. Skipped where Blender is missing.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstring>
#include <filesystem>
#include <fstream>

#include "blender/convert.hpp"
#include "blender/find_blender.hpp"
#include "blender/scene.hpp"
#include "child_run.hpp"
#include "round_trip/open_work_file.hpp"
#include "scoped_app.hpp"
#include "temp_home.hpp"

namespace quill::blender::test {
namespace {
namespace fs = std::filesystem;
using quill::testing::run_child;
using quill::testing::slurp;

constexpr const char* k_blender = "/usr/bin/blender";

class RealBlender : public ::testing::Test {
protected:
    void SetUp() override {
        if (!fs::exists(k_blender)) GTEST_SKIP() << "Blender is not installed";
        work_ = home_.root() / "work";
        fs::create_directories(work_);
    }
    // Runs Blender in background mode with factory settings.
    quill::testing::ChildOutput blender(std::vector<std::string> args) {
        std::vector<std::string> argv = {k_blender, "-b", "--factory-startup"};
        argv.insert(argv.end(), args.begin(), args.end());
        return run_child(argv);
    }
    // Makes a file with Blender's Python.
    void make_with_blender(const std::string& code) {
        auto run = blender({"--python-exit-code", "3", "--python-expr", code});
        ASSERT_EQ(run.exit_code, 0) << run.out << run.err;
    }

    quill::testing::TempHome home_;
    fs::path work_;
};

std::uint32_t le32(const Bytes& b, std::size_t at) {
    return std::uint32_t{b[at]} | std::uint32_t{b[at + 1]} << 8 | std::uint32_t{b[at + 2]} << 16 |
           std::uint32_t{b[at + 3]} << 24;
}

// The JSON chunk of a binary glTF whose header is consistent, or "".
std::string glb_json(const Bytes& b) {
    if (b.size() < 20 || std::memcmp(b.data(), "glTF", 4) != 0 || le32(b, 4) != 2 || le32(b, 8) != b.size()) return "";
    const std::uint32_t length = le32(b, 12);
    if (le32(b, 16) != 0x4e4f534a || length > b.size() - 20) return "";
    return std::string(reinterpret_cast<const char*>(b.data() + 20), length);
}

TEST_F(RealBlender, TheInstalledBlenderIsFound) {
    auto found = find_blender();
    ASSERT_TRUE(found);
    EXPECT_EQ(found->path, k_blender);
    EXPECT_FALSE(found->version.empty());
}

TEST_F(RealBlender, ABlendFileConvertsToAValidGlb) {
    const fs::path blend = work_ / "sphere.blend";
    make_with_blender("import bpy\nbpy.ops.mesh.primitive_uv_sphere_add()\nbpy.context.object.name = 'Ball'\n"
                      "bpy.ops.wm.save_as_mainfile(filepath=r'" + blend.string() + "')\n");
    const std::string bytes = slurp(blend);
    ASSERT_FALSE(bytes.empty());
    ::setenv("TMPDIR", work_.c_str(), 1);
    auto glb = convert_with_blender(k_blender, std::nullopt,
                                    {reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()});
    ::unsetenv("TMPDIR");
    ASSERT_TRUE(glb) << glb.error();
    const std::string json = glb_json(*glb);
    ASSERT_FALSE(json.empty());
    EXPECT_NE(json.find("\"Ball\""), std::string::npos) << json.substr(0, 400);
    EXPECT_NE(json.find("\"meshes\""), std::string::npos);
    for (const auto& e : fs::directory_iterator(work_))
        EXPECT_FALSE(e.path().filename().string().starts_with("quillmark-blender-")) << e.path();
}

TEST_F(RealBlender, TheSetupScriptRebuildsATwoCameraScene) {
    const fs::path glb = work_ / "two-cameras.glb";
    make_with_blender(
        "import bpy\n"
        "for o in list(bpy.data.objects): bpy.data.objects.remove(o, do_unlink=True)\n"
        "bpy.ops.mesh.primitive_cube_add()\n"
        "for n in ('CamA', 'CamB'):\n"
        "    bpy.ops.object.camera_add()\n"
        "    bpy.context.object.name = n\n"
        "bpy.ops.export_scene.gltf(filepath=r'" + glb.string() + "', export_format='GLB', export_cameras=True)\n");
    const std::string scene = slurp(glb);
    const std::string setup = R"({"glb":"scene.glb","fps":23.976,"duration":10,"aspect":2.39,
        "cameras":[{"name":"CamA","lens":35},{"name":"CamB","lens":85}],
        "cuts":[{"camera":"CamA","frame":0},{"camera":"CamB","frame":48.7},{"camera":"Nobody","frame":60}],
        "cues":[{"label":"Bang","frame":12.5}],"captions":[{"label":"Hello","frame":30}],"opening":"CamB"})";
    // The folder as blender_open leaves it; a stand-in program "starts".
    auto folder = open_blender_scene("/bin/true", work_ / "open-in-blender",
                                     {{reinterpret_cast<const std::uint8_t*>(scene.data()), scene.size()},
                                      {reinterpret_cast<const std::uint8_t*>(setup.data()), setup.size()}});
    ASSERT_TRUE(folder) << folder.error();

    auto run = blender({"--python", (*folder / "quillmark_setup.py").string(), "--python-expr",
                        "import bpy\ns = bpy.context.scene\n"
                        "cams = {o.name: o for o in bpy.data.objects if o.type == 'CAMERA'}\n"
                        "print('STATE fps=%d base=%.6f end=%d res=%dx%d camera=%s lensA=%.1f lensB=%.1f' % ("
                        "s.render.fps, s.render.fps_base, s.frame_end, s.render.resolution_x, s.render.resolution_y,"
                        " s.camera.name, cams['CamA'].data.lens, cams['CamB'].data.lens))\n"
                        "print('MARKERS ' + ' '.join('%s@%d:%s' % (m.name, m.frame, m.camera.name if m.camera else '-')"
                        " for m in sorted(s.timeline_markers, key=lambda m: (m.frame, m.name))))\n"});
    EXPECT_NE(run.out.find("QUILLMARK_IMPORTED cameras=2 markers=4\n"), std::string::npos) << run.out << run.err;
    // The cut bound to CamA at frame 0 decides the camera there, over the opening one.
    EXPECT_NE(run.out.find("STATE fps=24 base=1.001001 end=240 res=1920x803 camera=CamA lensA=35.0 lensB=85.0\n"),
              std::string::npos)
        << run.out;
    EXPECT_NE(run.out.find("MARKERS CamA@0:CamA Bang@12:- Hello@30:- CamB@48:CamB\n"), std::string::npos) << run.out;
}

TEST_F(RealBlender, TheRoundTripScriptSavesTheBlendAndWritesBackOnSave) {
    const fs::path glb = work_ / "cube.glb";
    make_with_blender("import bpy\nbpy.ops.export_scene.gltf(filepath=r'" + glb.string() + "', export_format='GLB')\n");
    const fs::path script = work_ / "quillmark_round_trip.py";
    std::ofstream(script) << round_trip::k_round_trip_script_text;
    const auto before = fs::file_time_type::clock::now() - std::chrono::hours(1);
    fs::last_write_time(glb, before);

    auto run = blender({"--python", script.string(), "--python-expr", "import bpy\nbpy.ops.wm.save_mainfile()\n",
                        "--", glb.string()});
    EXPECT_NE(run.out.find("QUILLMARK_EXPORTED " + glb.string() + "\n"), std::string::npos) << run.out << run.err;
    EXPECT_TRUE(fs::is_regular_file(work_ / "cube.blend"));
    EXPECT_GT(fs::last_write_time(glb), before + std::chrono::minutes(30));
    const std::string bytes = slurp(glb);
    EXPECT_NE(glb_json(Bytes(bytes.begin(), bytes.end())).find("\"Cube\""), std::string::npos);
}

}  // namespace
}  // namespace quill::blender::test
