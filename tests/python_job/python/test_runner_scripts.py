"""The runner scripts under Debian's interpreter, each run the way the
application runs it: the job module, the cut-out module and the script
written into a job folder beside the inputs, then started with
-E -B -u -X utf8 <script> --job <folder> --model <model folder>.

Debian's interpreter has numpy and Pillow, so a run shows how far a script
gets on its own: its input checks answer before PyTorch is imported, a
missing model file answers "not-downloaded", and the first package the
machine lacks is named. A fake torch module in the job folder (found first
on the module path, like the job module) records whether it was imported,
pretends to be a CUDA build to let a script reach its later imports, or
stands for a machine without PyTorch whether or not this one has it.
"""

import importlib
import io
import json
import os
import shutil
import struct
import subprocess
import sys
import tempfile
import unittest
import wave

SCRIPTS = os.path.abspath(os.environ.get("QUILLMARK_JOB_SCRIPTS") or os.path.join(
    os.path.dirname(os.path.abspath(__file__)), "..", "..", "..", "src", "python_job", "scripts"))
sys.path.insert(0, SCRIPTS)

import numpy as np  # noqa: E402
from PIL import Image  # noqa: E402

from quillmark_job import JobError  # noqa: E402

PYTHON = "/usr/bin/python3"

FAKE_TORCH = '''
open(%(mark)r, "w").close()
CUDA = %(cuda)r


class device(object):
    def __init__(self, kind):
        self.type = str(kind).split(":")[0]


class _Properties(object):
    total_memory = 80 * 1024 ** 3


class cuda(object):
    @staticmethod
    def is_available():
        return CUDA

    @staticmethod
    def get_device_capability(d=None):
        return (8, 0)

    @staticmethod
    def get_device_properties(d=None):
        return _Properties()

    @staticmethod
    def empty_cache():
        pass


class backends(object):
    class mps(object):
        @staticmethod
        def is_available():
            return False


float16 = "float16"
float32 = "float32"


class no_grad(object):
    def __enter__(self):
        return self

    def __exit__(self, *exc):
        return False
'''


def png(width=16, height=16, mode="RGB"):
    out = io.BytesIO()
    Image.new(mode, (width, height), (200, 100, 50) if mode == "RGB" else (200, 100, 50, 255)).save(out, "PNG")
    return out.getvalue()


def mesh_bin():
    positions = np.array([[0, 0, 0], [1, 0, 0], [0, 1, 0]], dtype="<f4")
    return b"QMMESH01" + struct.pack("<II", 3, 1) + positions.tobytes() + np.array([[0, 1, 2]], "<u4").tobytes()


def glb(document):
    text = json.dumps(document).encode()
    text += b" " * (-len(text) % 4)
    return b"glTF" + struct.pack("<II", 2, 20 + len(text)) + struct.pack("<II", len(text), 0x4E4F534A) + text


def wav(seconds, rate=16000, bits=16):
    out = io.BytesIO()
    with wave.open(out, "wb") as w:
        w.setnchannels(2)
        w.setsampwidth(bits // 8)
        w.setframerate(rate)
        w.writeframes(b"\x01\x00" * (bits // 16) * 2 * int(rate * seconds))
    return out.getvalue()


def pictures_bin(count, side=64):
    parts = [b"QMPICS01", struct.pack("<I", count)]
    for i in range(count):
        caption = ("picture %d" % i).encode()
        picture = png(side, side)
        parts += [struct.pack("<I", len(caption)), caption, struct.pack("<I", len(picture)), picture]
    return b"".join(parts)


def settings(**changes):
    value = {"version": 1, "base": "klein-4b", "steps": 100, "rank": 16, "learningRate": "1e-4",
             "resolution": 512, "trigger": "qmstyle"}
    value.update(changes)
    return json.dumps(value).encode()


# runner -> (script, model id, valid inputs)
RUNNERS = {
    "unirig": ("unirig_runner.py", "unirig", {"mesh.bin": mesh_bin()}),
    "triposplat": ("triposplat_runner.py", "triposplat", {"image.png": png()}),
    "anigen": ("anigen_runner.py", "anigen", {"image.png": png()}),
    "hi3d": ("hi3d_runner.py", "hi3d", {"mesh.bin": mesh_bin(), "image.png": png()}),
    "hunyuan3d": ("hunyuan3d_runner.py", "hunyuan3d-2.1", {"image.png": png()}),
    "hy-nomas": ("hy_nomas_runner.py", "hy-nomas", {"job.json": b'{"prompt": "a slow push in on a door"}'}),
    "matrix-game": ("matrix_game_runner.py", "matrix-game-4",
                    {"job.json": b'{"scene": "castle"}', "guide.video": b"\0\0\0\x18ftypisom"}),
    "wevisone": ("wevisone_runner.py", "wevisone-vl-2b", {"image.png": png(), "request.json": b'{"query": "the cup"}'}),
    "unimate": ("unimate_runner.py", "unimate",
                {"model.glb": glb({"asset": {"version": "2.0"}, "skins": [{"joints": [0]}], "nodes": [{}]}),
                 "request.json": b'{"prompt": "waves hello"}'}),
    "fish-speech": ("fish_speech_runner.py", "fish-speech-s2-pro",
                    {"request.json": b'{"text": "Hello there."}', "reference.wav": b""}),
    "aitoolkit-klein-4b": ("aitoolkit_runner.py", "aitoolkit-klein-4b",
                           {"settings.json": settings(), "pictures.bin": pictures_bin(4)}),
    "aitoolkit-klein-9b": ("aitoolkit_runner.py", "aitoolkit-klein-9b",
                           {"settings.json": settings(base="klein-9b"), "pictures.bin": pictures_bin(4)}),
    "triposg": ("triposg_runner.py", "triposg", {"image.png": png()}),
    "uniforge3d": ("uniforge3d_runner.py", "uniforge3d", {"image.png": png(), "image_3.png": png()}),
    "infinisplat": ("infinisplat_runner.py", "infinisplat-v2", {"image.png": png(), "image_2.png": png()}),
    "infinisplat-panorama": ("infinisplat_runner.py", "infinisplat-v2", {"panorama.png": png(64, 32)}),
}


# What importing PyTorch raises where it is not installed.
ABSENT_TORCH = '''
raise ModuleNotFoundError("No module named 'torch'", name="torch")
'''


def script_module(script):
    return importlib.import_module(script[:-3])


def importable(name):
    done = subprocess.run([PYTHON, "-E", "-c", "import importlib.util, sys; "
                           "sys.exit(0 if importlib.util.find_spec(sys.argv[1]) else 1)", name])
    return done.returncode == 0


class Job(object):
    """One job folder and model folder in a scratch folder."""

    def __init__(self, root, runner, inputs=None, fill_model=False, torch=None):
        script, model_id, valid = RUNNERS[runner]
        self.script = script
        self.job = os.path.join(root, "job")
        self.model = os.path.join(root, model_id)
        self.mark = os.path.join(root, "torch-imported")
        os.makedirs(self.job)
        os.makedirs(self.model)
        for name in ("quillmark_job.py", "quillmark_cutout.py", script):
            shutil.copy(os.path.join(SCRIPTS, name), os.path.join(self.job, name))
        for name, data in (valid if inputs is None else inputs).items():
            with open(os.path.join(self.job, name), "wb") as f:
                f.write(data)
        if fill_model:
            for rel in script_module(script).MODEL_FILES:
                path = os.path.join(self.model, *rel.split("/"))
                os.makedirs(os.path.dirname(path), exist_ok=True)
                open(path, "wb").close()
        if torch == "absent":
            with open(os.path.join(self.job, "torch.py"), "w") as f:
                f.write(ABSENT_TORCH)
        elif torch is not None:
            with open(os.path.join(self.job, "torch.py"), "w") as f:
                f.write(FAKE_TORCH % {"mark": self.mark, "cuda": torch == "cuda"})

    def run(self):
        done = subprocess.run([PYTHON, "-E", "-B", "-u", "-X", "utf8", os.path.join(self.job, self.script), "--job",
                               self.job, "--model", self.model], cwd=self.job, stdout=subprocess.PIPE,
                              stderr=subprocess.PIPE, universal_newlines=True, timeout=120)
        reasons = [line.strip()[len("QUILLMARK_ERROR "):].strip() for line in done.stderr.splitlines()
                   if line.strip().startswith("QUILLMARK_ERROR ")]
        self.stdout = done.stdout
        self.stderr = done.stderr
        self.code = done.returncode
        return reasons[-1] if reasons else None

    def torch_imported(self):
        return os.path.exists(self.mark)


class Scratch(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.TemporaryDirectory()
        self.count = 0

    def tearDown(self):
        self.tmp.cleanup()

    def job(self, runner, **options):
        self.count += 1
        root = os.path.join(self.tmp.name, str(self.count))
        os.makedirs(root)
        return Job(root, runner, **options)

    def reason(self, call, *args):
        with self.assertRaises(JobError) as caught:
            call(*args)
        return str(caught.exception)


class CommonOrderTest(Scratch):
    def test_every_script_prepares_first_and_finds_its_model_files_missing(self):
        for runner in RUNNERS:
            job = self.job(runner, torch="cuda")
            self.assertEqual(job.run(), "not-downloaded", runner + ": " + job.stderr)
            self.assertEqual(job.code, 1, runner)
            self.assertTrue(job.stdout.startswith("[1/"), runner + ": " + job.stdout)
            self.assertIn(" prepare\n", job.stdout.splitlines(True)[0], runner)
            self.assertFalse(job.torch_imported(), runner)

    def test_with_the_model_in_place_the_missing_pytorch_is_named(self):
        for runner in RUNNERS:
            job = self.job(runner, fill_model=True, torch="absent")
            # UniMate's first step runs in Blender's module, before any PyTorch.
            expected = "missing-package bpy" if runner == "unimate" else "missing-package torch"
            self.assertEqual(job.run(), expected, runner + ": " + job.stderr)
            self.assertIn("Traceback", job.stderr, runner)

    def test_past_pytorch_the_first_package_debian_lacks_is_named(self):
        reached = {}
        for runner in RUNNERS:
            job = self.job(runner, fill_model=True, torch="cuda")
            reason = job.run()
            self.assertEqual(job.torch_imported(), runner != "unimate", runner)
            if reason and reason.startswith("missing-package "):
                name = reason.split(" ", 1)[1]
                self.assertFalse(importable(name), runner + " named " + name + ", which is installed")
                reached[runner] = name
        # Only the LoRA trainer needs nothing beyond Pillow before the model's own code.
        self.assertEqual(sorted(set(RUNNERS) - set(reached)), ["aitoolkit-klein-4b", "aitoolkit-klein-9b"])

    def test_unirig_without_an_nvidia_gpu(self):
        job = self.job("unirig", fill_model=True, torch="cpu")
        self.assertEqual(job.run(), "no-cuda")


class BadInputTest(Scratch):
    def check(self, runner, inputs, expected, exact=True):
        base = dict(RUNNERS[runner][2])
        base.update(inputs)
        for name in [n for n, v in base.items() if v is None]:
            del base[name]
        job = self.job(runner, inputs=base, fill_model=True, torch="cuda")
        reason = job.run()
        if exact:
            self.assertEqual(reason, expected, runner + ": " + job.stderr)
        else:
            self.assertTrue(reason and reason.startswith(expected), "%s: %r" % (runner, reason))
        self.assertFalse(job.torch_imported(), runner + " imported PyTorch before checking its inputs")

    def test_the_inputs_are_checked_before_pytorch(self):
        self.check("infinisplat", {"panorama.png": png(64, 32)}, "bad-input send either a panorama or pictures, not both")
        self.check("infinisplat", {"image_2.png": None},
                   "bad-input InfiniSplat needs at least two overlapping pictures of the place")
        self.check("infinisplat-panorama", {"panorama.png": png(40, 40)}, "bad-input the panorama is 40x40, not 2:1")
        self.check("hy-nomas", {"job.json": b'{"prompt": "a shot", "camera": "zoom"}'}, "bad-input", exact=False)
        self.check("hy-nomas", {"job.json": b'{"prompt": "  "}'}, "bad-input the take needs a description")
        self.check("wevisone", {"request.json": b'{"query": "the cup", "output": "outline"}'},
                   "bad-input output must be one of cutout, matte, mask")
        self.check("wevisone", {"request.json": b'{"query": ""}'}, "bad-input query is empty")
        self.check("fish-speech", {"reference.wav": wav(0.5), "request.json": b'{"text": "Hi.", "referenceText": "Hi"}'},
                   "bad-input the voice sample is shorter than a second")
        self.check("fish-speech", {"reference.wav": wav(1.5)},
                   "bad-input a voice sample needs what is said in it (referenceText)")
        self.check("aitoolkit-klein-9b", {"settings.json": settings(base="klein-4b")}, "bad-input", exact=False)
        self.check("aitoolkit-klein-4b", {"pictures.bin": pictures_bin(3)}, "bad-input train on 4 to 50 pictures, not 3")
        self.check("aitoolkit-klein-4b", {"settings.json": settings(extra=1, more=2)},
                   "bad-input settings.json has extra, more")
        self.check("aitoolkit-klein-4b", {"pictures.bin": pictures_bin(4, side=32)},
                   "bad-input picture 1 is 32x32; pictures need at least 64x64")
        self.check("aitoolkit-klein-4b", {"pictures.bin": pictures_bin(4) + b"x"},
                   "bad-input pictures.bin has bytes after the last picture")
        self.check("unirig", {"mesh.bin": b"QMMESH01" + struct.pack("<II", 3, 1) + b"\0" * 48},
                   "bad-input the model has no surface to rig")
        self.check("unimate", {"model.glb": b"PK\3\4 not a glb"}, "bad-input model.glb is not a .glb file")
        self.check("unimate", {"model.glb": glb({"asset": {"version": "2.0"}})}, "no-skeleton", exact=False)
        self.check("triposg", {"image.png": png(7, 100)}, "bad-input the picture is 7x100")
        self.check("matrix-game", {"job.json": b'{"scene": "moon"}'}, "bad-input scene must be one of castle, egypt, racing")


class FormatTest(Scratch):
    def test_takes_are_clamped_and_cut_into_segments(self):
        hy = script_module("hy_nomas_runner.py")
        path = os.path.join(self.tmp.name, "job.json")
        with open(path, "w") as f:
            json.dump({"prompt": " x " * 3000, "seconds": 60, "seed": -1}, f)
        take = hy.read_take(path)
        self.assertEqual(take["seconds"], 20)
        self.assertEqual(len(take["prompt"]), 4000)
        self.assertEqual(take["seed"], 2 ** 31 - 1)
        self.assertEqual(take["camera"], "none")
        self.assertEqual(hy.segments_for(20), [5.0] * 4)
        self.assertEqual(hy.segments_for(2), [2.0])

    def test_voice_samples(self):
        fish = script_module("fish_speech_runner.py")
        self.assertIsNone(fish.read_voice_sample(b""))
        samples, rate = fish.read_voice_sample(wav(90, rate=8000))
        self.assertEqual(rate, 8000)
        self.assertEqual(len(samples), 8000 * 60)
        self.assertAlmostEqual(float(samples[0]), 1 / 32768.0, places=6)
        samples24, _ = fish.read_voice_sample(wav(1, rate=8000, bits=32))
        self.assertEqual(len(samples24), 8000)
        self.assertEqual(self.reason(fish.read_voice_sample, wav(2, rate=4000)),
                         "bad-input the voice sample's rate is below 8000 Hz")
        self.assertEqual(fish.tag_sentences("One. Two? Three"), "<|speaker:0|>One.<|speaker:0|>Two?<|speaker:0|>Three")
        self.assertEqual(fish.tag_sentences("<|speaker:1|>Hi."), "<|speaker:1|>Hi.")
        data = fish.encode_wav(np.zeros(441))
        with wave.open(io.BytesIO(data)) as w:
            self.assertEqual((w.getnchannels(), w.getsampwidth(), w.getframerate(), w.getnframes()), (1, 2, 44100, 441))

    def test_rig_bin_layout(self):
        unirig = script_module("unirig_runner.py")
        joints, weights = unirig.top_four(np.array([[0.1, 0.5, 0.2, 0.0, 0.2, 0.0], [0, 0, 0, 0, 0, 0]]))
        self.assertEqual(joints[0].tolist(), [1, 2, 4, 0])
        self.assertAlmostEqual(float(weights[0].sum()), 1.0, places=6)
        self.assertEqual(joints[1].tolist(), [0, 0, 0, 0])
        data = unirig.encode_rig([[0, 0, 0], [0, 1, 0]], [[0, 1, 0], [0, 2, 0]], [-1, 0], joints, weights,
                                 ["root", "bön"])
        self.assertEqual(data[:8], b"QMRIG001")
        self.assertEqual(struct.unpack_from("<II", data, 8), (2, 2))
        body = 16 + 2 * 12 * 2 + 4 * 2 + 2 * 4 * 2 + 2 * 4 * 4
        self.assertEqual(struct.unpack_from("<ii", data, 16 + 48), (-1, 0))
        self.assertEqual(data[body:], b"\x04\x00root\x04\x00b\xc3\xb6n")
        self.assertEqual(self.reason(unirig.encode_rig, [[0, 0, 0]] * 2, [[0, 0, 0]] * 2, [1, -1], joints, weights,
                                     ["a", "b"]), "bad-output the skeleton's joints are out of order")
        turned = unirig.from_z_up(unirig.to_z_up(np.array([[1.0, 2.0, 3.0]])))
        np.testing.assert_allclose(turned, [[1.0, 2.0, 3.0]])

    def test_splats_are_sorted_by_visibility(self):
        splat = script_module("triposplat_runner.py")
        data = splat.encode_splat([[0, 0, 0], [1, 1, 1]], [[0.1, 0.1, 0.1], [1, 1, 1]], [[1, 0, 0], [0, 1, 0]],
                                  [1.0, 0.5], [[1, 0, 0, 0], [0, 0, 0, 2]])
        self.assertEqual(len(data), 64)
        first = struct.unpack_from("<6f4B4B", data, 0)
        self.assertEqual(first[:3], (1.0, 1.0, 1.0))  # 1 x 1 x 1 x 0.5 beats 0.001
        self.assertEqual(first[6:10], (0, 255, 0, 128))
        self.assertEqual(first[10:14], (128, 128, 128, 255))
        self.assertEqual(self.reason(splat.check_splat, b"x" * 33, 10), "bad-output the splat is 33 bytes, not whole 32-byte records")
        self.assertEqual(self.reason(splat.check_splat, b"", 10), "bad-output the splat is 0 bytes, not whole 32-byte records")

    def test_lora_tensor_names(self):
        toolkit = script_module("aitoolkit_runner.py")

        def lora(names):
            header = json.dumps({n: {"dtype": "F32", "shape": [1], "data_offsets": [0, 4]} for n in names}).encode()
            path = os.path.join(self.tmp.name, "lora.safetensors")
            with open(path, "wb") as f:
                f.write(struct.pack("<Q", len(header)) + header + b"\0" * 4)
            return path

        toolkit.check_lora(lora(["diffusion_model.a.lora_A.weight", "diffusion_model.a.lora_B.weight"]))
        self.assertEqual(self.reason(toolkit.check_lora, lora(["diffusion_model.a.lora_A.weight"])),
                         "bad-output the LoRA's A and B halves don't match")
        self.assertEqual(self.reason(toolkit.check_lora, lora(["text.a.lora_A.weight"])),
                         "bad-output the LoRA has a tensor the app can't apply: text.a.lora_A.weight")
        self.assertEqual(toolkit.caption_line("  a red\n door ", "qmstyle"), "qmstyle a red door")
        self.assertEqual(toolkit.caption_line("a qmstyle door", "qmstyle"), "a qmstyle door")
        self.assertEqual(toolkit.buckets_for(768), [512, 768])

    def test_mattes_masks_and_crops(self):
        wevisone = script_module("wevisone_runner.py")
        picture = Image.new("RGBA", (100, 50), (9, 9, 9, 128))
        matte = np.zeros((50, 100), dtype=np.float32)
        matte[10:30, 20:70] = 1.0
        cut = Image.open(io.BytesIO(wevisone.compose_result(picture, matte, "cutout", True)))
        self.assertEqual(cut.size, (50 + 2, 20 + 2))  # widened by 2% of 50 on every side
        self.assertEqual(cut.getpixel((1, 1))[3], 128)  # never above the picture's own alpha
        mask = Image.open(io.BytesIO(wevisone.compose_result(picture, matte * 0.6, "mask", False)))
        self.assertEqual((mask.mode, mask.getpixel((50, 15)), mask.getpixel((0, 0))), ("L", 255, 0))
        grey = Image.open(io.BytesIO(wevisone.compose_result(picture, matte * 0.5, "matte", False)))
        self.assertEqual(grey.getpixel((50, 15)), 128)
        self.assertEqual(self.reason(wevisone.compose_result, picture, matte * 0, "cutout", False), "not-found")
        w, h = wevisone.model_size(4000, 3000)
        self.assertTrue(w % 32 == 0 and h % 32 == 0 and 16 <= (w // 32) * (h // 32) <= 2025)
        self.assertEqual(wevisone.model_size(10, 10), (128, 128))

    def test_triposg_pads_the_cutout_square_on_white(self):
        triposg = script_module("triposg_runner.py")
        picture = Image.new("RGBA", (100, 100), (0, 0, 0, 0))
        for x in range(20, 40):
            for y in range(30, 80):
                picture.putpixel((x, y), (255, 0, 0, 255))
        square = triposg.square_on_white(picture)
        self.assertEqual(square.size, (55, 55))
        self.assertEqual(square.getpixel((0, 0)), (255, 255, 255))
        self.assertEqual(square.getpixel((27, 27)), (255, 0, 0))
        self.assertEqual(self.reason(triposg.square_on_white, Image.new("RGBA", (9, 9), (0, 0, 0, 0))),
                         "bad-input nothing was left of the picture once its background was cut away")

    def test_hi3d_fits_the_result_into_the_given_box(self):
        hi3d = script_module("hi3d_runner.py")
        fitted = hi3d.fit_into_box(np.array([[0, 0, 0], [2, 1, 1]]), np.array([10, 10, 10]), np.array([11, 12, 13]))
        # One scale (0.5, the tightest side) and centre on centre.
        np.testing.assert_allclose(fitted, [[10.0, 10.75, 11.25], [11.0, 11.25, 11.75]])
        self.assertEqual(hi3d.passes_for(1024), 2)

    def test_panorama_views(self):
        infinisplat = script_module("infinisplat_runner.py")
        self.assertEqual(len(infinisplat.panorama_directions()), 24)
        self.assertEqual(infinisplat.chosen_inputs({"image.png", "image_4.png"}), ("pictures", ["image.png", "image_4.png"]))
        self.assertEqual(infinisplat.scale_to_long_side(Image.new("RGB", (4096, 1024))).size, (2048, 512))


if __name__ == "__main__":
    unittest.main()
