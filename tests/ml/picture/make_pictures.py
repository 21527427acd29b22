"""Writes the picture fixtures of the picture tests into the folder given,
with Pillow (and a hand-made PNG header), and the reference decodings:
for each NAME, NAME.rgb / NAME.rgba hold Pillow's pixels where Pillow is the
reference."""
import struct
import sys
import zlib
from pathlib import Path

from PIL import Image

out = Path(sys.argv[1])


def save_ref(name, im):
    (out / f"{name}.rgb").write_bytes(im.convert("RGB").tobytes())
    (out / f"{name}.rgba").write_bytes(im.convert("RGBA").tobytes())


def gradient(w, h):
    im = Image.new("RGB", (w, h))
    im.putdata([((x * 7 + y * 3) % 256, (x * y) % 256, (255 - x * 5) % 256) for y in range(h) for x in range(w)])
    return im


Image.new("RGB", (1, 1), (12, 34, 56)).save(out / "one.png")

# 16-bit grey: values spread over the whole range.
g16 = Image.new("I;16", (64, 2))
g16.putdata([i * 1031 % 65536 for i in range(128)])
g16.save(out / "grey16.png")
(out / "grey16.values").write_bytes(struct.pack("<128H", *[i * 1031 % 65536 for i in range(128)]))

# Palette with one transparent entry.
pal = Image.new("P", (8, 4))
pal.putpalette([0, 0, 0, 255, 0, 0, 0, 255, 0, 0, 0, 255] + [0] * (256 * 3 - 12))
pal.putdata([(x + y) % 4 for y in range(4) for x in range(8)])
pal.save(out / "palette.png", transparency=2)
save_ref("palette", Image.open(out / "palette.png"))

la = Image.new("LA", (5, 3))
la.putdata([(x * 50, y * 100) for y in range(3) for x in range(5)])
la.save(out / "grey_alpha.png")
save_ref("grey_alpha", Image.open(out / "grey_alpha.png"))

photo = gradient(120, 80)
photo.save(out / "progressive.jpg", quality=90, progressive=True)
save_ref("progressive", Image.open(out / "progressive.jpg"))
photo.save(out / "baseline.jpg", quality=85)
save_ref("baseline", Image.open(out / "baseline.jpg"))
Image.open(out / "baseline.jpg").convert("L").save(out / "grey.jpg")
save_ref("grey", Image.open(out / "grey.jpg"))
photo.convert("CMYK").save(out / "cmyk.jpg", quality=95)
save_ref("cmyk", Image.open(out / "cmyk.jpg"))

photo.save(out / "lossy.webp", quality=80)
save_ref("lossy", Image.open(out / "lossy.webp"))
frames = [Image.new("RGBA", (16, 12), (255, 0, 0, 255)), Image.new("RGBA", (16, 12), (0, 0, 255, 128))]
frames[0].save(out / "animated.webp", save_all=True, append_images=frames[1:], duration=100, loop=0, lossless=True)

# Resampler reference: Pillow's bicubic (Catmull-Rom with growing support).
# A smooth picture inside 40..215, so that no overshoot is clipped: Pillow
# clips between its two passes, which only shows at hard edges.
import math
src = Image.new("RGB", (97, 61))
src.putdata([(int(128 + 80 * math.sin(x / 7.0) * math.cos(y / 5.0)), int(40 + 175 * x / 96),
              int(127 + 85 * math.sin((x + y) / 11.0))) for y in range(61) for x in range(97)])
src.save(out / "resample_src.png")
for w, h in ((40, 25), (200, 130), (97, 20)):
    (out / f"bicubic_{w}x{h}.rgb").write_bytes(src.resize((w, h), Image.BICUBIC).tobytes())


def chunk(kind, data):
    return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data) & 0xFFFFFFFF)


# A valid header claiming 100,000 x 100,000 RGBA, with a tiny IDAT.
huge = b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", 100000, 100000, 8, 6, 0, 0, 0))
huge += chunk(b"IDAT", zlib.compress(b"\x00" * 64)) + chunk(b"IEND", b"")
(out / "huge_header.png").write_bytes(huge)

# Valid headers whose rows are what is huge: 400,000,000 x 2 and the widest
# a PNG can state, both RGBA with 16-bit samples (8 bytes a pixel).
for name, width, height in (("wide16.png", 400_000_000, 2), ("widest16.png", 0x7FFFFFFF, 1)):
    png = b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, 16, 6, 0, 0, 0))
    png += chunk(b"IDAT", zlib.compress(b"\x00" * 16)) + chunk(b"IEND", b"")
    (out / name).write_bytes(png)

# A JPEG header that states 8000 x 8000 with the data of the 120 x 80
# photo, and the photo's JPEG cut short.
jpg = bytearray((out / "baseline.jpg").read_bytes())
sof = jpg.index(b"\xff\xc0")
jpg[sof + 5:sof + 9] = struct.pack(">HH", 8000, 8000)
(out / "tall_header.jpg").write_bytes(bytes(jpg))
base = (out / "baseline.jpg").read_bytes()
(out / "cut.jpg").write_bytes(base[:len(base) * 3 // 5])
