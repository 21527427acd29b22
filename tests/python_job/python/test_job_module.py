"""The shared job module and the cut-out module under Debian's interpreter."""

import io
import json
import os
import signal
import struct
import subprocess
import sys
import tempfile
import unittest

SCRIPTS = os.environ.get("QUILLMARK_JOB_SCRIPTS") or os.path.join(
    os.path.dirname(os.path.abspath(__file__)), "..", "..", "..", "src", "python_job", "scripts")
sys.path.insert(0, os.path.abspath(SCRIPTS))

import numpy as np  # noqa: E402
from PIL import Image  # noqa: E402

import quillmark_cutout  # noqa: E402
import quillmark_job as job  # noqa: E402
from quillmark_job import JobError  # noqa: E402


def mesh_bytes(vertices, faces, positions=None, triangles=None):
    positions = np.zeros((vertices, 3), dtype="<f4") if positions is None else np.asarray(positions, dtype="<f4")
    triangles = np.zeros((faces, 3), dtype="<u4") if triangles is None else np.asarray(triangles, dtype="<u4")
    return b"QMMESH01" + struct.pack("<II", vertices, faces) + positions.tobytes() + triangles.tobytes()


class FakeCuda(object):
    def __init__(self, available):
        self.available = available

    def is_available(self):
        return self.available


class FakeMps(object):
    def __init__(self, available):
        self.available = available

    def is_available(self):
        return self.available


class FakeBackends(object):
    def __init__(self, mps):
        if mps is not None:
            self.mps = FakeMps(mps)


class FakeDevice(object):
    def __init__(self, kind):
        self.type = kind


class FakeTorch(object):
    """What pick_device reads of PyTorch: cuda, backends.mps, device()."""

    def __init__(self, cuda=False, mps=None):
        self.cuda = FakeCuda(cuda)
        self.backends = FakeBackends(mps)

    def device(self, kind):
        return FakeDevice(kind)


class Folder(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.TemporaryDirectory()
        self.dir = self.tmp.name

    def tearDown(self):
        self.tmp.cleanup()

    def path(self, name):
        return os.path.join(self.dir, name)

    def write(self, name, data):
        with open(self.path(name), "wb") as f:
            f.write(data)
        return self.path(name)

    def reason(self, call, *args):
        with self.assertRaises(JobError) as caught:
            call(*args)
        return str(caught.exception)


class SourceTest(unittest.TestCase):
    def test_every_script_is_python_that_3_8_reads(self):
        import ast

        names = [n for n in os.listdir(SCRIPTS) if n.endswith(".py")]
        self.assertEqual(len(names), 16)
        for name in names:
            with open(os.path.join(SCRIPTS, name), encoding="utf-8") as f:
                ast.parse(f.read(), filename=name, feature_version=(3, 8))


class MeshTest(Folder):
    def test_each_check_in_its_order(self):
        cases = [
            (b"QMMESH0", "bad-input mesh.bin is not a mesh"),
            (b"NOTAMESH" + struct.pack("<II", 3, 1) + b"\0" * 48, "bad-input mesh.bin is not a mesh"),
            (mesh_bytes(2, 1), "bad-input the mesh has 2 vertices and 1 triangles"),
            (b"QMMESH01" + struct.pack("<II", 3, 0), "bad-input the mesh has 3 vertices and 0 triangles"),
            (b"QMMESH01" + struct.pack("<II", 20000001, 1), "bad-input the mesh has 20000001 vertices and 1 triangles"),
            # 16 + 12 V + 12 F: three vertices and one triangle take 64 bytes.
            (b"QMMESH01" + struct.pack("<II", 3, 1), "bad-input mesh.bin is 16 bytes, expected 64"),
            (mesh_bytes(3, 1) + b"\0", "bad-input mesh.bin is 65 bytes, expected 64"),
            (mesh_bytes(3, 1, positions=[[0, 0, 0], [1, float("nan"), 0], [0, 1, 0]]),
             "bad-input the mesh has positions that aren't numbers"),
            (mesh_bytes(3, 1, triangles=[[0, 1, 3]]), "bad-input a triangle names a vertex that isn't there"),
        ]
        for data, expected in cases:
            self.assertEqual(self.reason(job.read_mesh, self.write("mesh.bin", data)), expected)

    def test_write_and_read_back(self):
        positions = np.array([[0, 0, 0], [1, 0, 0], [0, 1, 0], [0, 0, 1]], dtype=np.float32)
        triangles = np.array([[0, 1, 2], [0, 2, 3]])
        job.write_mesh(self.path("mesh.bin"), positions, triangles)
        self.assertEqual(os.path.getsize(self.path("mesh.bin")), 16 + 12 * 4 + 12 * 2)
        got_positions, got_triangles = job.read_mesh(self.path("mesh.bin"))
        self.assertEqual(got_positions.dtype, np.float32)
        self.assertEqual(got_triangles.dtype, np.int64)
        np.testing.assert_array_equal(got_positions, positions)
        np.testing.assert_array_equal(got_triangles, triangles)


class PictureTest(Folder):
    def save(self, picture, name, **options):
        picture.save(self.path(name), **options)
        return self.path(name)

    def test_a_large_picture_is_scaled_to_4096(self):
        picture = job.read_picture(self.save(Image.new("RGB", (5000, 2500), (10, 20, 30)), "big.png"))
        self.assertEqual(picture.size, (4096, 2048))
        self.assertEqual(picture.mode, "RGB")

    def test_too_small_and_unreadable(self):
        self.assertEqual(self.reason(job.read_picture, self.save(Image.new("RGB", (7, 100)), "thin.png")),
                         "bad-input the picture is 7x100")
        reason = self.reason(job.read_picture, self.write("junk.png", b"not a picture"))
        self.assertTrue(reason.startswith("bad-input the picture can't be read ("), reason)

    def test_transparency_keeps_alpha_and_orientation_is_applied(self):
        rgba = Image.new("RGBA", (20, 10), (255, 0, 0, 0))
        self.assertEqual(job.read_picture(self.save(rgba, "a.png")).mode, "RGBA")
        palette = Image.new("P", (20, 10), 0)
        palette.info["transparency"] = 0
        self.assertEqual(job.read_picture(self.save(palette, "p.png", transparency=0)).mode, "RGBA")
        self.assertEqual(job.read_picture(self.save(Image.new("L", (20, 10)), "l.png")).mode, "RGB")
        exif = Image.Exif()
        exif[0x0112] = 6  # rotated: the camera was held upright
        turned = job.read_picture(self.save(Image.new("RGB", (20, 10)), "t.jpg", exif=exif.tobytes()))
        self.assertEqual(turned.size, (10, 20))


class DeviceTest(Folder):
    def test_the_order_and_the_reasons(self):
        self.assertEqual(job.pick_device(FakeTorch(cuda=True, mps=True)).type, "cuda")
        self.assertEqual(job.pick_device(FakeTorch(cuda=False, mps=True)).type, "mps")
        self.assertEqual(job.pick_device(FakeTorch(), allowed=("cuda", "cpu")).type, "cpu")
        self.assertEqual(job.pick_device(FakeTorch(cuda=True), want="cpu", allowed=("cuda", "cpu")).type, "cpu")
        self.assertEqual(self.reason(job.pick_device, FakeTorch(cuda=False, mps=True), ("cuda",)), "no-cuda")
        self.assertEqual(self.reason(job.pick_device, FakeTorch(), ("cuda", "mps")), "no-gpu")
        self.assertEqual(self.reason(job.pick_device, FakeTorch(mps=True), ("cuda", "mps"), "cuda"), "no-cuda")
        # A PyTorch built without MPS has no backends.mps at all.
        self.assertEqual(self.reason(job.pick_device, FakeTorch(mps=None), ("mps",)), "no-gpu")


class ReasonTest(Folder):
    def test_reasons_for_escaping_errors(self):
        missing = ModuleNotFoundError("No module named 'spconv.pytorch'", name="spconv.pytorch")
        self.assertEqual(job.reason_for(missing), "missing-package spconv")
        broken = ImportError("undefined symbol: _ZN3c10", name="flash_attn.flash_attn_interface")
        self.assertEqual(job.reason_for(broken), "broken-package flash_attn: undefined symbol: _ZN3c10")
        self.assertEqual(job.reason_for(ImportError("DLL load failed")), "broken-package DLL load failed")
        self.assertEqual(job.reason_for(RuntimeError("CUDA out of memory. Tried to allocate 2 GiB")), "out-of-memory")
        self.assertEqual(job.reason_for(ValueError("shape mismatch")), "ValueError: shape mismatch")
        self.assertEqual(job.reason_for(JobError("bad-input x")), "bad-input x")

    def run_script(self, body):
        script = self.write("s.py", ("import sys\nsys.path.insert(0, %r)\n" % os.path.abspath(SCRIPTS) + body).encode())
        return subprocess.run([sys.executable, "-E", "-B", "-u", "-X", "utf8", script], stdout=subprocess.PIPE,
                              stderr=subprocess.PIPE, universal_newlines=True)

    def test_run_reports_after_the_traceback(self):
        done = self.run_script("from quillmark_job import run, JobError\n"
                               "def main(): raise JobError('bad-input first line\\n  second\\tline')\nrun(main)\n")
        self.assertEqual(done.returncode, 1)
        lines = done.stderr.splitlines()
        self.assertTrue(lines[0].startswith("Traceback"), done.stderr)
        self.assertEqual(lines[-1], "QUILLMARK_ERROR bad-input first line second line")

    def test_interrupt_and_exit_pass_through(self):
        interrupted = self.run_script("from quillmark_job import run\ndef main(): raise KeyboardInterrupt\nrun(main)\n")
        self.assertEqual(interrupted.returncode, 130)
        self.assertNotIn("QUILLMARK_ERROR", interrupted.stderr)
        exited = self.run_script("import sys\nfrom quillmark_job import run\ndef main(): sys.exit(4)\nrun(main)\n")
        self.assertEqual(exited.returncode, 4)
        self.assertNotIn("QUILLMARK_ERROR", exited.stderr)

    def test_loading_the_module_imports_only_the_standard_library(self):
        done = self.run_script("import quillmark_job\n"
                               "print(sorted(m for m in sys.modules if m.split('.')[0] in ('numpy', 'PIL', 'torch')))\n")
        self.assertEqual(done.stdout.strip(), "[]", done.stderr)

    def test_a_killed_write_leaves_only_the_part_file(self):
        target = self.path("result.png")
        done = self.run_script("import os, signal\nimport quillmark_job\n"
                               "os.fsync = lambda fd: os.kill(os.getpid(), signal.SIGKILL)\n"
                               "quillmark_job.write_output(%r, b'x' * 1000)\n" % target)
        self.assertEqual(done.returncode, -signal.SIGKILL)
        self.assertFalse(os.path.exists(target))
        self.assertTrue(os.path.exists(target + ".part"))
        job.write_output(target, b"whole")
        with open(target, "rb") as f:
            self.assertEqual(f.read(), b"whole")
        self.assertFalse(os.path.exists(target + ".part"))

    def test_stage_step_and_report_lines(self):
        done = self.run_script("from quillmark_job import stage, step, report_error\n"
                               "stage(2, 5, 'load')\nstep(3, 10)\nreport_error('out-of-memory\\nsee log')\n")
        self.assertEqual(done.stdout, "[2/5] load\nstep 3/10\n")
        self.assertEqual(done.stderr, "QUILLMARK_ERROR out-of-memory see log\n")


class RequestTest(Folder):
    def test_reading_a_request(self):
        path = self.write("request.json", json.dumps({"query": "the red  car\n", "n": 7}).encode())
        self.assertEqual(job.read_request(path), {"query": "the red  car\n", "n": 7})
        self.assertEqual(self.reason(job.read_request, self.write("r.json", b"x" * 11), 10),
                         "bad-input request.json is larger than 10 bytes")
        self.assertTrue(self.reason(job.read_request, self.write("r.json", b"{nope")).startswith(
            "bad-input request.json is not JSON ("))
        self.assertTrue(self.reason(job.read_request, self.write("r.json", b"\xff\xfe")).startswith(
            "bad-input request.json is not JSON ("))
        self.assertEqual(self.reason(job.read_request, self.write("r.json", b"[1]")),
                         "bad-input request.json is not an object")
        self.assertTrue(self.reason(job.read_request, self.path("missing.json")).startswith(
            "bad-input request.json can't be read ("))

    def test_texts_and_numbers(self):
        request = {"a": "  two\n words ", "b": 3, "n": None, "t": True, "x": float("nan"), "big": 1e9, "f": 2.7}
        self.assertEqual(job.request_text(request, "a", 20), "two words")
        self.assertEqual(job.request_text(request, "missing", 5, required=False), "")
        self.assertEqual(self.reason(job.request_text, request, "missing", 5), "bad-input missing is empty")
        self.assertEqual(self.reason(job.request_text, request, "b", 5), "bad-input b is not text")
        self.assertEqual(self.reason(job.request_text, request, "a", 8), "bad-input a is longer than 8 characters")
        self.assertEqual(job.request_number(request, "n", 5, 0, 10), 5)
        self.assertEqual(job.request_number(request, "big", 5, 0, 10), 10)
        self.assertEqual(job.request_number(request, "f", 0, 0, 10, integer=True), 2)
        for key in ("t", "x", "a"):
            self.assertEqual(self.reason(job.request_number, request, key, 0, 0, 1), "bad-input %s is not a number" % key)

    def test_offline_and_paths(self):
        saved = dict(os.environ)
        try:
            os.environ["TOKENIZERS_PARALLELISM"] = "true"
            os.environ.pop("HF_HUB_OFFLINE", None)
            job.offline()
            self.assertEqual(os.environ["HF_HUB_OFFLINE"], "1")
            self.assertEqual(os.environ["TRANSFORMERS_OFFLINE"], "1")
            self.assertEqual(os.environ["HF_DATASETS_OFFLINE"], "1")
            self.assertEqual(os.environ["TOKENIZERS_PARALLELISM"], "true")
        finally:
            os.environ.clear()
            os.environ.update(saved)
        args = job.parser("t").parse_args(["--job", "j", "--model", "m"])
        self.assertEqual(job.job_file(args, "a.png"), os.path.join(os.path.abspath("j"), "a.png"))
        self.assertEqual(job.model_path(args, "src", "x.py"), os.path.join(os.path.abspath("m"), "src", "x.py"))


class CutoutTest(Folder):
    def test_pictures_with_a_cutout_are_returned_without_loading_anything(self):
        keep = Image.new("RGBA", (16, 16), (1, 2, 3, 255))
        keep.putpixel((0, 0), (1, 2, 3, 100))
        self.assertTrue(job.has_cutout(keep))
        self.assertFalse(job.has_cutout(Image.new("RGBA", (16, 16), (1, 2, 3, 255))))
        self.assertFalse(job.has_cutout(Image.new("RGB", (16, 16))))
        # An empty model folder: nothing is loaded, so nothing is missing.
        self.assertEqual(quillmark_cutout.cut_out_all([keep, keep], self.dir, "cpu"), [keep, keep])

    def test_a_picture_without_one_needs_the_network_files(self):
        self.assertEqual(self.reason(quillmark_cutout.cut_out, Image.new("RGB", (16, 16)), self.dir, "cpu"),
                         "not-downloaded")


if __name__ == "__main__":
    unittest.main()
