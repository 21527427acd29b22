// Debian's Blender in background mode, for real: a .blend made here converts
// to a valid .glb, the set-up script rebuilds a two-camera scene, and the
// round-trip script imports a work file, saves the .blend beside it and
// writes the work file again on save. Skipped where Blender is missing.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <set>
#include <span>
#include <thread>

#include "blender/convert.hpp"
#include "blender/find_blender.hpp"
#include "blender/scene.hpp"
#include "child_run.hpp"
#include "core/strict_json.hpp"
#include "round_trip/open_work_file.hpp"
#include "round_trip/work_files.hpp"
#include "scoped_app.hpp"
#include "temp_home.hpp"

namespace quill::blender::test {
namespace {
namespace fs = std::filesystem;
using quill::testing::run_child;
using quill::testing::slurp;

// The path is fixed rather than searched for, so the skip test, the direct runs and the
// conversions use the same program; TheInstalledBlenderIsFound checks that find_blender arrives at
// this path too.
constexpr const char* k_blender = "/usr/bin/blender";

// GoogleTest builds a new fixture for each test, so home_ and work_ are made afresh. Two tests use
// the name cube.glb, which relies on each fixture having a home of its own.
class RealBlender : public ::testing::Test {
protected:
    // GTEST_SKIP returns from SetUp at once and GoogleTest then leaves out the test body, so no
    // test has to check for Blender itself.
    void SetUp() override {
        if (!fs::exists(k_blender)) GTEST_SKIP() << "Blender is not installed";
        work_ = home_.root() / "work";
        fs::create_directories(work_);
    }
    // Runs Blender in background mode with factory settings.
    quill::testing::ChildOutput blender(std::vector<std::string> args) {
        // These options go in front of the caller's because Blender works through its command line
        // in order. The factory start-up scene also supplies the object named Cube that the
        // round-trip tests export without making one.
        std::vector<std::string> argv = {k_blender, "-b", "--factory-startup"};
        argv.insert(argv.end(), args.begin(), args.end());
        return run_child(argv);
    }
    // Makes a file with Blender's Python.
    void make_with_blender(const std::string& code) {
        // Without --python-exit-code, Blender ends with status 0 even when the expression raised
        // an exception. It has to stand before --python-expr to apply to it. A failed ASSERT_EQ
        // leaves this helper alone, and the calling test then goes on to its own checks.
        auto run = blender({"--python-exit-code", "3", "--python-expr", code});
        ASSERT_EQ(run.exit_code, 0) << run.out << run.err;
    }

    quill::testing::TempHome home_;
    fs::path work_;
};

// Reads four bytes with the lowest first, so 14 00 00 00 gives 20. Widening each byte to 32
// unsigned bits before the shift keeps a top byte of 0x80 or more out of a signed int's sign bit.
// The caller must have checked that at + 3 lies inside b.
std::uint32_t le32(const Bytes& b, std::size_t at) {
    return std::uint32_t{b[at]} | std::uint32_t{b[at + 1]} << 8 | std::uint32_t{b[at + 2]} << 16 |
           std::uint32_t{b[at + 3]} << 24;
}

// The JSON chunk of a binary glTF whose header is consistent, or "".
std::string glb_json(const Bytes& b) {
    // Twenty bytes are the 12-byte file header and the 8-byte header of the first chunk, so the
    // size test must come first for the reads after it to stay in range. The length at offset 8
    // counts the whole file, which means a file cut short is rejected here.
    if (b.size() < 20 || std::memcmp(b.data(), "glTF", 4) != 0 || le32(b, 4) != 2 || le32(b, 8) != b.size()) return "";
    const std::uint32_t length = le32(b, 12);
    // The chunk type is the letters JSON read as a little-endian number. The length is compared
    // with size minus 20, which cannot wrap since the size is at least 20 by now.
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
    // The string has to outlive the conversion below, which is handed a view of its bytes and not
    // a copy.
    const std::string bytes = slurp(blend);
    ASSERT_FALSE(bytes.empty());
    ::setenv("TMPDIR", work_.c_str(), 1);
    // TMPDIR points into work_ for the length of this call, so that temporary folders that follow
    // it land where the loop at the end of the test can look for leftovers.
    auto glb = convert_with_blender(k_blender, std::nullopt,
                                    {reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()});
    ::unsetenv("TMPDIR");
    ASSERT_TRUE(glb) << glb.error();
    const std::string json = glb_json(*glb);
    ASSERT_FALSE(json.empty());
    // The object's name comes from the .blend, so finding it shows that this scene was exported
    // and not the start-up one.
    EXPECT_NE(json.find("\"Ball\""), std::string::npos) << json.substr(0, 400);
    EXPECT_NE(json.find("\"meshes\""), std::string::npos);
    for (const auto& e : fs::directory_iterator(work_))
        EXPECT_FALSE(e.path().filename().string().starts_with("quillmark-blender-")) << e.path();
}

// The binary chunk of a binary glTF whose header is consistent, or empty.
std::span<const std::uint8_t> glb_binary(const Bytes& b) {
    // A non-empty JSON chunk proves that the first 20 bytes exist and that the chunk's length fits
    // the file, which the arithmetic below depends on.
    if (glb_json(b).empty()) return {};
    // Chunks start on 4-byte boundaries, so the JSON length is rounded up: 1234 becomes 1236 and
    // the binary chunk's header is at 1256.
    const std::size_t at = 20 + ((le32(b, 12) + 3) & ~std::uint32_t{3});
    // The eight header bytes are checked to exist before the type, BIN and a zero byte, and the
    // length are read. Subtracting at and 8 from the size then cannot wrap.
    if (at + 8 > b.size() || le32(b, at + 4) != 0x004e4942 || le32(b, at) > b.size() - at - 8) return {};
    // The span points into b, so the caller must keep those bytes alive while using it.
    return {b.data() + at + 8, le32(b, at)};
}

// Building the string from a pair of iterators keeps zero bytes, so a search covers the whole
// binary file and does not stop at the first zero.
std::string text_of(std::span<const std::uint8_t> bytes) { return {bytes.begin(), bytes.end()}; }
// A view of the text's own storage. A temporary string passed here lives to the end of the full
// statement, which is long enough for a conversion called in that same statement.
std::span<const std::uint8_t> span_of(const std::string& text) {
    return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// A picture and a fluid cache outside the conversion, named by a .blend: a
// page's file must not carry what Blender reads there back to the page, nor
// leave what Blender writes there behind.
TEST_F(RealBlender, AConversionReachesNothingOutsideItsFolder) {
    // Both folders lie in work_ but beside the conversion's temporary folder, not in it.
    const fs::path outside = work_ / "outside", cache = work_ / "fluid-cache";
    fs::create_directories(outside);
    fs::create_directories(cache);
    // The PNG is put together by hand to carry a marker in an uncompressed text chunk, where a
    // plain search finds it if the file's bytes are copied into a result. The same run then
    // empties the scene and saves a second .blend, whose fluid domain names the cache folder by
    // its absolute path.
    make_with_blender(
        "import bpy, struct, zlib\n"
        "def chunk(t, d): return struct.pack('>I', len(d)) + t + d + struct.pack('>I', zlib.crc32(t + d))\n"
        "rows = b''.join(b'\\x00' + b'\\xff\\x00\\x00' * 4 for _ in range(4))\n"
        "png = (b'\\x89PNG\\r\\n\\x1a\\n' + chunk(b'IHDR', struct.pack('>IIBBBBB', 4, 4, 8, 2, 0, 0, 0))\n"
        "       + chunk(b'tEXt', b'Comment\\x00QUILLMARK-OUTSIDE-PICTURE') + chunk(b'IDAT', zlib.compress(rows))\n"
        "       + chunk(b'IEND', b''))\n"
        "open(r'" + (outside / "secret.png").string() + "', 'wb').write(png)\n"
        "bpy.ops.mesh.primitive_cube_add()\n"
        "mat = bpy.data.materials.new('Pic'); mat.use_nodes = True\n"
        "tex = mat.node_tree.nodes.new('ShaderNodeTexImage')\n"
        "tex.image = bpy.data.images.load(r'" + (outside / "secret.png").string() + "')\n"
        "mat.node_tree.links.new(tex.outputs['Color'], mat.node_tree.nodes['Principled BSDF'].inputs['Base Color'])\n"
        "bpy.context.object.data.materials.append(mat)\n"
        // The path stays absolute: the page's copy is opened from elsewhere.
        "bpy.ops.wm.save_as_mainfile(filepath=r'" + (work_ / "picture.blend").string() + "', relative_remap=False)\n"
        "for o in list(bpy.data.objects): bpy.data.objects.remove(o, do_unlink=True)\n"
        "bpy.ops.mesh.primitive_cube_add(size=4)\n"
        "domain = bpy.context.object.modifiers.new('Fluid', 'FLUID'); domain.fluid_type = 'DOMAIN'\n"
        "domain.domain_settings.cache_directory = r'" + cache.string() + "'\n"
        "bpy.ops.mesh.primitive_uv_sphere_add(radius=0.5)\n"
        "bpy.context.object.modifiers.new('Fluid', 'FLUID').fluid_type = 'FLOW'\n"
        "bpy.ops.wm.save_as_mainfile(filepath=r'" + (work_ / "fluid.blend").string() + "', relative_remap=False)\n");
    // Building fluid.blend may already have filled the cache folder. Emptying it first makes the
    // later emptiness check speak for the conversions alone.
    for (const auto& e : fs::directory_iterator(cache)) (void)fs::remove_all(e.path());
    ::setenv("TMPDIR", work_.c_str(), 1);
    auto picture = convert_with_blender(k_blender, std::nullopt, span_of(slurp(work_ / "picture.blend")));
    auto fluid = convert_with_blender(k_blender, std::nullopt, span_of(slurp(work_ / "fluid.blend")));
    ::unsetenv("TMPDIR");
    // Converted without the picture, or refused cleanly: never with it.
    if (picture) {
        // Both outcomes are accepted for either file, since what matters is what crosses the
        // folder's border. A refusal must still carry the converter's own wording, so that a
        // failure of another kind does not pass for one.
        EXPECT_EQ(text_of(*picture).find("QUILLMARK-OUTSIDE-PICTURE"), std::string::npos);
    } else {
        EXPECT_TRUE(picture.error().starts_with("Blender could not convert the file: ")) << picture.error();
    }
    if (!fluid) {
        EXPECT_TRUE(fluid.error().starts_with("Blender could not convert the file: ")) << fluid.error();
    }
    EXPECT_TRUE(fs::is_empty(cache));
    for (const auto& e : fs::directory_iterator(work_))
        EXPECT_FALSE(e.path().filename().string().starts_with("quillmark-blender-")) << e.path();
}

// Debian's Blender has no Alembic importer: a stand-in operator under its
// name builds what a file of a rippling grid and a rising cube imports as,
// and the cache script does the rest (motion test, bake, keys, export)
// inside the sandbox, as a conversion of the page's file does.
TEST_F(RealBlender, TheCacheScriptBakesAMovingImportIntoSteppedMorphTargets) {
    // The conversion takes the path of the program to run, so a wrapper script in this folder can
    // take Blender's place.
    const fs::path bin = work_ / "blender-with-stand-in";
    fs::create_directories(bin);
    // The two objects move in different ways: the grid's points through a Wave modifier, the cube
    // as a whole through location keys at frames 1 and 30. The camera and light are there to be
    // dropped. The operator does not read its filepath, so the bytes given to the conversion need
    // not be real Alembic data.
    std::ofstream(bin / "stand_in_import.py") << R"PY(import bpy


class StandInAlembicImport(bpy.types.Operator):
    bl_idname = "wm.alembic_import"
    bl_label = "Stand-in Alembic import"
    filepath: bpy.props.StringProperty()
    set_frame_range: bpy.props.BoolProperty(default=True)

    def execute(self, context):
        context.scene.frame_start, context.scene.frame_end = 1, 30
        bpy.ops.mesh.primitive_grid_add(x_subdivisions=6, y_subdivisions=6, size=2)
        context.object.name = "Grid"
        context.object.modifiers.new("Wave", "WAVE")
        bpy.ops.mesh.primitive_cube_add(location=(4, 0, 0))
        cube = context.object
        cube.name = "Cube"
        cube.keyframe_insert("location", frame=1)
        cube.location.z = 3
        cube.keyframe_insert("location", frame=30)
        bpy.ops.object.camera_add()
        bpy.ops.object.light_add(type="POINT")
        return {"FINISHED"}


bpy.utils.register_class(StandInAlembicImport)
)PY";
    // Blender with the stand-in loaded before the conversion's script.
    std::ofstream(bin / "blender") << "#!/bin/sh\nb=$1 f=$2 d=$3; shift 3\n"
                                      "exec " << k_blender << " \"$b\" \"$f\" \"$d\" --python \"$(dirname \"$0\")/stand_in_import.py\" \"$@\"\n";
    fs::permissions(bin / "blender", fs::perms(0755));

    ::setenv("TMPDIR", work_.c_str(), 1);
    // The kind is passed as "abc" here, where the .blend tests pass nullopt.
    auto glb = convert_with_blender(bin / "blender", "abc", span_of("an Alembic file"));
    ::unsetenv("TMPDIR");
    ASSERT_TRUE(glb) << glb.error();
    auto json = json::parse_strict(glb_json(*glb));
    ASSERT_TRUE(json) << json.error();
    // This is a view into *glb, which stays in scope to the end of the test.
    const auto binary = glb_binary(*glb);
    ASSERT_FALSE(binary.empty());
    const auto& doc = *json;

    std::set<std::string> nodes;
    for (const auto& node : doc["nodes"]) nodes.insert(node.value("name", ""));
    EXPECT_EQ(nodes, (std::set<std::string>{"Cube", "Grid"}));  // camera and light removed
    // Frames 1 to 30 give 30 targets, one for each frame, so none was thinned out.
    for (const auto& mesh : doc["meshes"]) EXPECT_EQ(mesh["primitives"][0]["targets"].size(), 30u) << mesh.dump();

    // Each node's weights: 30 samples of 30 weights, sample i has weight i
    // at 1 and every other at 0.
    std::size_t channels = 0;
    for (const auto& animation : doc["animations"]) {
        for (const auto& channel : animation["channels"]) {
            // Channels for other paths, such as translation, are passed over; the count after the
            // loops makes sure that weights were found at all.
            if (channel["target"]["path"] != "weights") continue;
            ++channels;
            // The data is reached by index, step by step: channel to sampler, sampler to output
            // accessor, accessor to buffer view, and from there to bytes in the binary chunk.
            const auto& sampler = animation.at("samplers").at(channel.at("sampler").get<std::size_t>());
            const auto& accessor = doc.at("accessors").at(sampler.at("output").get<std::size_t>());
            // 900 is 30 samples of 30 weights, stored one after another as 32-bit floats.
            ASSERT_EQ(accessor["count"], 900u);
            ASSERT_EQ(accessor["componentType"], 5126);
            const auto& view = doc.at("bufferViews").at(accessor.at("bufferView").get<std::size_t>());
            // Both offsets are optional in glTF and count as 0 when left out.
            const std::size_t at = view.value("byteOffset", 0u) + accessor.value("byteOffset", 0u);
            // An ASSERT, because the copies below would read past the chunk if the 3600 bytes were
            // not there.
            ASSERT_LE(at + 900 * 4, binary.size());
            for (std::size_t sample = 0; sample < 30; ++sample) {
                std::string row;
                for (std::size_t w = 0; w < 30; ++w) {
                    float value = 0;
                    // Sample 2, weight 2 is float 62, at byte 248 from the start. Copying the
                    // bytes avoids reading a float through a pointer that may not be aligned for
                    // it.
                    std::memcpy(&value, binary.data() + at + (sample * 30 + w) * 4, 4);
                    // The comparison is exact on purpose: a blended weight such as 0.5 turns into
                    // a question mark and shows up in the failure message.
                    row += value == 1.0f ? '1' : value == 0.0f ? '0' : '?';
                }
                std::string expected(30, '0');
                expected[sample] = '1';
                EXPECT_EQ(row, expected) << "sample " << sample;
            }
        }
    }
    // One channel for the grid and one for the cube.
    EXPECT_EQ(channels, 2u);
}

TEST_F(RealBlender, TheSetupScriptRebuildsATwoCameraScene) {
    const fs::path glb = work_ / "two-cameras.glb";
    // The start-up objects go first, so that CamA and CamB are the file's sole cameras.
    make_with_blender(
        "import bpy\n"
        "for o in list(bpy.data.objects): bpy.data.objects.remove(o, do_unlink=True)\n"
        "bpy.ops.mesh.primitive_cube_add()\n"
        "for n in ('CamA', 'CamB'):\n"
        "    bpy.ops.object.camera_add()\n"
        "    bpy.context.object.name = n\n"
        "bpy.ops.export_scene.gltf(filepath=r'" + glb.string() + "', export_format='GLB', export_cameras=True)\n");
    const std::string scene = slurp(glb);
    // The values are picked to need rounding: 10 seconds at 23.976 is 239.76 frames, expected as
    // 240, and 1920 / 2.39 is 803.3, expected as 803. The rate becomes 24 over a base of 24 /
    // 23.976 = 1.001001. The camera "Nobody" is not in the scene.
    const std::string setup = R"({"glb":"scene.glb","fps":23.976,"duration":10,"aspect":2.39,
        "cameras":[{"name":"CamA","lens":35},{"name":"CamB","lens":85}],
        "cuts":[{"camera":"CamA","frame":0},{"camera":"CamB","frame":48.7},{"camera":"Nobody","frame":60}],
        "cues":[{"label":"Bang","frame":12.5}],"captions":[{"label":"Hello","frame":30}],"opening":"CamB"})";
    // The folder as blender_open leaves it; a stand-in program "starts".
    auto folder = open_blender_scene("/bin/true", work_ / "open-in-blender",
                                     {{reinterpret_cast<const std::uint8_t*>(scene.data()), scene.size()},
                                      {reinterpret_cast<const std::uint8_t*>(setup.data()), setup.size()}});
    ASSERT_TRUE(folder) << folder.error();

    // Blender runs --python before --python-expr, so the printed state is what the set-up script
    // left behind.
    auto run = blender({"--python", (*folder / "quillmark_setup.py").string(), "--python-expr",
                        "import bpy\ns = bpy.context.scene\n"
                        "cams = {o.name: o for o in bpy.data.objects if o.type == 'CAMERA'}\n"
                        "print('STATE fps=%d base=%.6f end=%d res=%dx%d camera=%s lensA=%.1f lensB=%.1f' % ("
                        "s.render.fps, s.render.fps_base, s.frame_end, s.render.resolution_x, s.render.resolution_y,"
                        " s.camera.name, cams['CamA'].data.lens, cams['CamB'].data.lens))\n"
                        "print('MARKERS ' + ' '.join('%s@%d:%s' % (m.name, m.frame, m.camera.name if m.camera else '-')"
                        " for m in sorted(s.timeline_markers, key=lambda m: (m.frame, m.name))))\n"});
    // Three cuts, a cue and a caption would make five markers; the cut to "Nobody" has no camera
    // to bind and is left out.
    EXPECT_NE(run.out.find("QUILLMARK_IMPORTED cameras=2 markers=4\n"), std::string::npos) << run.out << run.err;
    // The cut bound to CamA at frame 0 decides the camera there, over the opening one.
    EXPECT_NE(run.out.find("STATE fps=24 base=1.001001 end=240 res=1920x803 camera=CamA lensA=35.0 lensB=85.0\n"),
              std::string::npos)
        << run.out;
    // Marker frames lose their fraction, 12.5 to 12 and 48.7 to 48. Cue and caption markers have
    // no camera, printed as a dash.
    EXPECT_NE(run.out.find("MARKERS CamA@0:CamA Bang@12:- Hello@30:- CamB@48:CamB\n"), std::string::npos) << run.out;
}

TEST_F(RealBlender, TheRoundTripScriptSavesTheBlendAndWritesBackOnSave) {
    const fs::path glb = work_ / "cube.glb";
    make_with_blender("import bpy\nbpy.ops.export_scene.gltf(filepath=r'" + glb.string() + "', export_format='GLB')\n");
    const fs::path script = work_ / "quillmark_round_trip.py";
    std::ofstream(script) << round_trip::k_round_trip_script_text;
    // Dating the file an hour back makes a rewrite plain whatever the file system's time
    // resolution; the check below asks for a time at least half an hour later.
    const auto before = fs::file_time_type::clock::now() - std::chrono::hours(1);
    fs::last_write_time(glb, before);

    // Blender leaves what follows "--" to scripts, which is how the work file's path gets through.
    // The save in the expression happens once the round-trip script has been loaded.
    auto run = blender({"--python", script.string(), "--python-expr", "import bpy\nbpy.ops.wm.save_mainfile()\n",
                        "--", glb.string()});
    EXPECT_NE(run.out.find("QUILLMARK_EXPORTED " + glb.string() + "\n"), std::string::npos) << run.out << run.err;
    EXPECT_TRUE(fs::is_regular_file(work_ / "cube.blend"));
    EXPECT_GT(fs::last_write_time(glb), before + std::chrono::minutes(30));
    const std::string bytes = slurp(glb);
    EXPECT_NE(glb_json(Bytes(bytes.begin(), bytes.end())).find("\"Cube\""), std::string::npos);
}

// Blender edits the work file's format cannot carry (a custom property, a
// modifier) live in the .blend beside it, which a reopen opens.
TEST_F(RealBlender, ReopeningTheRoundTripKeepsTheBlenderEdits) {
    const fs::path glb = work_ / "cube.glb";
    make_with_blender("import bpy\nbpy.ops.export_scene.gltf(filepath=r'" + glb.string() + "', export_format='GLB')\n");
    const fs::path script = work_ / "quillmark_round_trip.py";
    std::ofstream(script) << round_trip::k_round_trip_script_text;
    // Each call is a separate Blender process, so what a later session sees can have come only
    // from disk.
    auto session = [&](const std::string& code) {
        return blender({"--python", script.string(), "--python-expr", "import bpy\n" + code, "--", glb.string()});
    };
    auto first = session("o = bpy.data.objects['Cube']\no['quillmark_note'] = 'kept'\n"
                         "o.modifiers.new('Bevel', 'BEVEL')\nbpy.ops.wm.save_mainfile()\n");
    ASSERT_NE(first.out.find("QUILLMARK_EXPORTED "), std::string::npos) << first.out << first.err;
    // A save without edits in between shows that reopening and saving again does not drop what the
    // first session added.
    auto second = session("bpy.ops.wm.save_mainfile()\n");
    ASSERT_NE(second.out.find("QUILLMARK_EXPORTED "), std::string::npos) << second.out << second.err;
    auto third = session("o = bpy.data.objects['Cube']\n"
                         "print('STATE note=%s modifiers=%s objects=%d' % (o.get('quillmark_note'),"
                         " ','.join(m.name for m in o.modifiers), len(bpy.data.objects)))\n");
    // One object means that the reopen did not import the cube a second time beside the saved one.
    EXPECT_NE(third.out.find("STATE note=kept modifiers=Bevel objects=1\n"), std::string::npos) << third.out << third.err;
}

// Every save writes the work file anew while the page may be reading it.
TEST_F(RealBlender, AReadDuringSavesSeesTheOldOrTheNewFileWhole) {
    const fs::path root = work_ / "round-trip", glb = root / "rt-1" / "ball.glb";
    fs::create_directories(glb.parent_path());
    // A dense sphere, so that each export takes a while to write.
    make_with_blender("import bpy\nbpy.ops.mesh.primitive_ico_sphere_add(subdivisions=6)\n"
                      "bpy.ops.export_scene.gltf(filepath=r'" + glb.string() + "', export_format='GLB')\n");
    const fs::path script = glb.parent_path() / "quillmark_round_trip.py";
    std::ofstream(script) << round_trip::k_round_trip_script_text;

    // The flag is atomic because two threads use it. The two counters are plain: the reader alone
    // touches them until join, and the test reads them afterwards.
    std::atomic<bool> done{false};
    std::size_t reads = 0, broken = 0;
    std::thread reader([&] {
        while (!done) {
            auto bytes = round_trip::read_work_file(root, glb.string());
            ++reads;
            // glb_json compares the length in the header with the bytes read, so a half-written
            // file counts as broken, as does a failed read.
            if (!bytes || glb_json(*bytes).empty()) ++broken;
        }
    });
    auto run = blender({"--python", script.string(), "--python-expr",
                        "import bpy\nfor _ in range(4): bpy.ops.wm.save_mainfile()\n", "--", glb.string()});
    // This must come before join, since the reader loops until it sees the flag.
    done = true;
    reader.join();
    std::size_t exported = 0;
    // Stepping one past each match lets the next search find the following one.
    for (std::size_t at = 0; (at = run.out.find("QUILLMARK_EXPORTED ", at)) != std::string::npos; ++at) ++exported;
    EXPECT_EQ(exported, 4u) << run.out << run.err;
    EXPECT_GT(reads, 0u);
    EXPECT_EQ(broken, 0u) << "of " << reads << " reads";
    // The hidden export folders went; no error was kept.
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(glb.parent_path())) names.push_back(e.path().filename().string());
    std::ranges::sort(names);
    // The list is exact, so a leftover export folder or error file fails the test. Blender itself
    // keeps the previous save as ball.blend1.
    EXPECT_EQ(names, (std::vector<std::string>{"ball.blend", "ball.blend1", "ball.glb", "quillmark_round_trip.py"}));
}

}  // namespace
}  // namespace quill::blender::test
