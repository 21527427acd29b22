// The arithmetic of the Blender scripts, run by /usr/bin/python3 without
// Blender: frame thinning and probes of the cache script, frame rate,
// resolution and camera lookup of the set-up script.
#include <gtest/gtest.h>

#include <string>

#include "child_run.hpp"

namespace quill::blender::test {
namespace {

// Runs `code` with the scripts importable; its standard output.
std::string python(const std::string& code) {
    // BLENDER_SCRIPT_DIR must be a string literal, since it is joined to its neighbours at compile
    // time. The prelude ends in a newline so that the caller's code starts on a line of its own.
    const std::string prelude = "import sys; sys.path.insert(0, '" BLENDER_SCRIPT_DIR "')\n";
    auto run = quill::testing::run_child({"/usr/bin/python3", "-c", prelude + code});
    // An EXPECT and not an ASSERT, because a fatal assertion cannot be used in a function that
    // returns a value. After a Python error the output is returned as far as it got, and the
    // standard error appears in the failure.
    EXPECT_EQ(run.exit_code, 0) << run.err;
    return run.out;
}

// Two limits decide the stride: the number of kept frames and the number of coordinates, which is
// frames times points times 3 times the last argument.
TEST(CacheScript, FramesAreThinnedToTheLimits) {
    // For 1000 frames a stride of 4 would keep 250 and 5 keeps 200, ending at 1 + 199 * 5 = 996.
    // The step from 240 to 241 frames pins the frame limit. With 100 frames, 100,000 points make
    // 30,000,000 coordinates and need stride 2, while 40,000 points counted twice stay at 1. The
    // last case is too large even for a single frame.
    EXPECT_EQ(python("import quillmark_cache as c\n"
                     "s = c.choose_stride(1, 1000, 10000, 1); k = c.kept_frames(1, 1000, s)\n"
                     "print(s, len(k), len(k) * 10000 * 3, k[:3], k[-1])\n"
                     "print(c.choose_stride(1, 240, 1, 1), c.choose_stride(1, 241, 1, 1))\n"
                     "print(c.choose_stride(0, 99, 100000, 1))\n"
                     "print(c.choose_stride(0, 99, 40000, 2))\n"  // exactly 24,000,000 coordinates
                     "try:\n  c.choose_stride(1, 10, 10**10, 1)\nexcept c.CacheError as e:\n  print(e)\n"),
              "5 200 6000000 [1, 6, 11] 996\n"
              "1 2\n"
              "2\n"
              "1\n"
              "the cache is too large\n");
}

// Short lists come back whole and long ones as eight frames that include both ends. For 240 frames
// the position is 239 * i / 7 with its fraction dropped, so i = 4 gives 136, which is frame 137.
TEST(CacheScript, ProbesSpreadOverTheKeptFrames) {
    // Differences of 0.0000005 are ignored and 0.000002 are not; lists of unequal length differ.
    // The stepped keys hold a shape at 1 on its own frame and at 0 on the kept frames next to it,
    // so the first and last shapes have two keys and the middle one three. The file kind is
    // lower-cased, and empty without an extension.
    EXPECT_EQ(python("import quillmark_cache as c\n"
                     "print(c.probe_frames([3, 4]))\n"
                     "print(c.probe_frames([7]))\n"
                     "print(c.probe_frames(list(range(1, 241))))\n"
                     "print(c.probe_frames([0, 5, 10, 15]))\n"
                     "print(c.differs([0.0, 1.0], [0.0000005, 1.0]), c.differs([0.0], [0.000002]), c.differs([0.0], []))\n"
                     "print(c.stepped_keys([1, 6, 11]))\n"
                     "print(c.cache_kind('/t/in.USDZ'), repr(c.cache_kind('noext')))\n"
                     "print(c.inputs_from_argv(['blender', '--', 'in.abc', 'out.glb']))\n"),
              "[3, 4]\n"
              "[7]\n"
              "[1, 35, 69, 103, 137, 171, 205, 240]\n"
              "[0, 5, 10, 15]\n"
              "False True True\n"
              "[[(1, 1.0), (6, 0.0)], [(1, 0.0), (6, 1.0), (11, 0.0)], [(6, 0.0), (11, 1.0)]]\n"
              "usdz ''\n"
              "('in.abc', 'out.glb')\n");
}

// Python rounds halves to the even number, which is why 2.5 gives 2 and 3.5 gives 4, for rates and
// last frames alike. Results are held at 1 or more: a rate of 0.4, a duration of 0 and an aspect
// of 10000 each come out as 1.
TEST(SetupScript, RatesSizesAndCameras) {
    // Marker frames drop their fraction, 12.9 to 12, instead of rounding. An exact camera name
    // wins even when a numbered copy stands earlier in the list; "Close" falls back to
    // "Close.001". An unknown, empty or absent name finds no camera.
    EXPECT_EQ(python("import quillmark_setup as s\n"
                     "w, d = s.frame_rate(23.976); print(w, round(d, 6))\n"
                     "print(s.frame_rate(24), s.frame_rate(0.4)[0], s.frame_rate(2.5)[0], s.frame_rate(3.5)[0])\n"
                     "print(s.resolution(2.39), s.resolution(16 / 9), s.resolution(10000))\n"
                     "print(s.last_frame(2.5, 1), s.last_frame(3.5, 1), s.last_frame(0, 24), s.last_frame(10, 23.976))\n"
                     "print(s.marker_frame(12.9), s.marker_frame(48))\n"
                     "class C:\n  def __init__(self, n): self.name = n\n"
                     "cams = [C('Wide.001'), C('Wide'), C('Close.001')]\n"
                     "print(s.find_camera(cams, 'Wide').name, s.find_camera(cams, 'Close').name,"
                     " s.find_camera(cams, 'Far'), s.find_camera(cams, ''), s.find_camera(cams, None))\n"),
              "24 1.001001\n"
              "(24, 1.0) 1 2 4\n"
              "(1920, 803) (1920, 1080) (1920, 1)\n"
              "2 4 1 240\n"
              "12 48\n"
              "Wide Close.001 None None None\n");
}

TEST(ExportScript, OutputAfterTheSeparator) {
    // A separator with nothing after it and an empty argument list both give None.
    EXPECT_EQ(python("import quillmark_export as e\n"
                     "print(e.output_from_argv(['blender', 'in.blend', '--python', 'x.py', '--', '/t/out.glb']))\n"
                     "print(e.output_from_argv(['blender', '--']), e.output_from_argv([]))\n"),
              "/t/out.glb\nNone None\n");
}

// The round-trip script's write-back, with exports made by plain Python: a
// failing export leaves the work file as it was and keeps its error; a
// good one replaces the work file and its companions and clears the error.
TEST(RoundTripScript, WriteBackReplacesWholeOrKeepsTheError) {
    // The round-trip script lies in a folder of its own, so the snippet adds that to the path.
    // write_back returns None on success and the error's text otherwise. The first export stops
    // after "new gl", which must not show up in scene.gltf. The second also replaces scene.bin,
    // and the last one returns without writing, which counts as an error.
    EXPECT_EQ(python("import sys; sys.path.insert(0, '" ROUND_TRIP_SCRIPT_DIR "')\n"
                     "import os, tempfile, quillmark_round_trip as r\n"
                     "d = tempfile.mkdtemp(); work = os.path.join(d, 'scene.gltf')\n"
                     "open(work, 'w').write('old gltf'); open(os.path.join(d, 'scene.bin'), 'w').write('old bin')\n"
                     "def half(path):\n"
                     "    open(path, 'w').write('new gl')\n"
                     "    raise RuntimeError('the disk is full')\n"
                     "print(r.write_back(half, work))\n"
                     "def listing(): return sorted(os.listdir(d))\n"
                     "print(open(work).read(), '|', open(os.path.join(d, r.ERROR_FILE)).read().strip(), '|', listing())\n"
                     "def good(path):\n"
                     "    open(os.path.join(os.path.dirname(path), 'scene.bin'), 'w').write('new bin')\n"
                     "    open(path, 'w').write('new gltf')\n"
                     "print(r.write_back(good, work))\n"
                     "print(open(work).read(), open(os.path.join(d, 'scene.bin')).read(), listing())\n"
                     "print(r.write_back(lambda path: None, work))\n"),
              "the disk is full\n"
              "old gltf | the disk is full | ['.quillmark_round_trip_error.txt', 'scene.bin', 'scene.gltf']\n"
              "None\n"
              "new gltf new bin ['scene.bin', 'scene.gltf']\n"
              "the export wrote no scene.gltf\n");
}

}  // namespace
}  // namespace quill::blender::test
