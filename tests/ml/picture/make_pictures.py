"""Writes the picture fixtures of the picture tests into the folder given,
with Pillow (and a hand-made PNG header), and the reference decodings:
for each NAME, NAME.rgb / NAME.rgba hold Pillow's pixels where Pillow is the
reference."""
import io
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

# WebP by hand: RIFF chunks, a one-colour lossless bitstream, and an
# animation of frames at offsets on a canvas.


def webp_chunk(kind, data):
    return kind + struct.pack("<I", len(data)) + data + (b"\0" if len(data) % 2 else b"")


def riff(chunks):
    return b"RIFF" + struct.pack("<I", 4 + len(chunks)) + b"WEBP" + chunks


def one_colour_lossless(width, height, argb=(255, 20, 120, 220), padding=0):
    """A VP8L picture of one colour: every prefix code has one symbol, so
    each pixel costs no bits at all, whatever the size."""
    bits, n = 0, 0

    def put(value, count):
        nonlocal bits, n
        bits |= value << n
        n += count

    put(0x2F, 8)
    put(width - 1, 14)
    put(height - 1, 14)
    put(0, 1)  # alpha not used
    put(0, 3)  # version
    put(0, 1)  # no transform
    put(0, 1)  # no colour cache
    put(0, 1)  # one group of prefix codes
    a, r, g, b = argb
    for symbol in (g, r, b, a):
        put(1, 1)  # simple code
        put(0, 1)  # one symbol
        put(1, 1)  # of 8 bits
        put(symbol, 8)
    put(1, 1)  # distance: simple code, one symbol of 1 bit, 0
    put(0, 1)
    put(0, 1)
    put(0, 1)
    payload = bits.to_bytes((n + 7) // 8 + 4, "little") + b"\0" * padding
    return webp_chunk(b"VP8L", payload)


def image_chunks(webp):
    """The chunks of a WebP file after its header, without VP8X."""
    body = webp[12:]
    return body[18:] if body[:4] == b"VP8X" else body


def animation(canvas_w, canvas_h, frames):
    """frames: (x, y, width, height, chunks) with even offsets."""
    vp8x = webp_chunk(b"VP8X", bytes([0x12, 0, 0, 0]) + (canvas_w - 1).to_bytes(3, "little") +
                      (canvas_h - 1).to_bytes(3, "little"))
    body = vp8x + webp_chunk(b"ANIM", struct.pack("<IH", 0xFFFFFFFF, 0))
    for x, y, w, h, chunks in frames:
        head = b"".join(v.to_bytes(3, "little") for v in (x // 2, y // 2, w - 1, h - 1, 100)) + b"\x02"
        body += webp_chunk(b"ANMF", head + chunks)
    return riff(body)


def lossy_with_size(width, height):
    """Pillow's lossy 16 x 16 picture of one colour, its header restated."""
    b = io.BytesIO()
    Image.new("RGB", (16, 16), (10, 200, 30)).save(b, "WEBP", quality=80)
    data = bytearray(b.getvalue())
    assert data[12:16] == b"VP8 " and data[23:26] == b"\x9d\x01\x2a"
    data[26:30] = struct.pack("<HH", width, height)
    return bytes(data)


lossy_small = lossy_with_size(16, 16)
(out / "lossy_small.size").write_text(str(len(lossy_small)))
# 1024 pixels a byte: at the bound, then one row past it.
n = len(lossy_small)
(out / "lossy_at_bound.webp").write_bytes(lossy_with_size(16 * n, 64))
(out / "lossy_past_bound.webp").write_bytes(lossy_with_size(16 * n, 65))
(out / "lossy_huge_header.webp").write_bytes(lossy_with_size(16383, 8000))

(out / "lossless_free.webp").write_bytes(riff(one_colour_lossless(2048, 2048)))
(out / "lossless_past_free.webp").write_bytes(riff(one_colour_lossless(2048, 2049)))
(out / "lossless_huge.webp").write_bytes(riff(one_colour_lossless(16384, 8192)))
# Its header, and the stream cut one byte after it.
(out / "lossless_cut.webp").write_bytes(riff(one_colour_lossless(2048, 2048))[:26])
# 2400 x 1800 is 4,320,000 pixels: 67,500 bytes of file hold it.
padded = riff(one_colour_lossless(2400, 1800, padding=67_500))
assert len(padded) >= 67_500
(out / "lossless_padded.webp").write_bytes(padded)
(out / "lossless_padded_short.webp").write_bytes(riff(one_colour_lossless(2400, 1800, padding=60_000)))

# The flattest pictures the encoders make.
Image.new("RGB", (2048, 2048), (10, 200, 30)).save(out / "flat_lossy.webp", quality=80)
Image.new("RGB", (1920, 1080), (10, 200, 30)).save(out / "flat_lossless.webp", lossless=True)
# A real one-colour lossless picture past what is read.
Image.new("RGB", (4096, 4096), (10, 200, 30)).save(out / "flat_lossless_big.webp", lossless=True)
Image.new("1", (4096, 4096), 1).save(out / "flat_one_bit.png", optimize=True)

# Animations whose first frame lies inside the canvas at an offset, lossless
# with alpha and lossy, against Pillow's first frame.
sprite = Image.new("RGBA", (16, 12))
sprite.putdata([(x * 15, y * 20, 200, (x * 16 + y * 7) % 256) for y in range(12) for x in range(16)])
b = io.BytesIO()
sprite.save(b, "WEBP", lossless=True)
(out / "anim_lossless_offset.webp").write_bytes(animation(40, 30, [(8, 6, 16, 12, image_chunks(b.getvalue()))]))
b = io.BytesIO()
gradient(16, 16).save(b, "WEBP", quality=90)
(out / "anim_lossy_offset.webp").write_bytes(animation(40, 30, [(20, 10, 16, 16, image_chunks(b.getvalue()))]))
for name in ("anim_lossless_offset", "anim_lossy_offset"):
    im = Image.open(out / f"{name}.webp")
    im.seek(0)
    save_ref(name, im.convert("RGBA"))

# A canvas of 8 x 2,900,000 around a one-pixel frame, and a lossy first
# frame whose header states 1024 x 1024.
(out / "anim_huge_canvas.webp").write_bytes(animation(8, 2_900_000, [(0, 0, 1, 1, one_colour_lossless(1, 1))]))
(out / "anim_lossy_frame_huge.webp").write_bytes(
    animation(1024, 1024, [(0, 0, 1024, 1024, image_chunks(lossy_with_size(1024, 1024)))]))


# PNG: rows inflate at most 1032 times the file. 32 RGBA pixels make rows of
# 129 bytes with their filter byte, so 8 rows a byte of file are the bound.
def rgba_png(width, height, interlaced=0, idat=None):
    png = b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, 8, 6, 0, 0, interlaced))
    return png + chunk(b"IDAT", idat if idat is not None else zlib.compress(b"\x00" * 64)) + chunk(b"IEND", b"")


n = len(rgba_png(32, 1))
(out / "png_at_bound.png").write_bytes(rgba_png(32, 8 * n))
(out / "png_past_bound.png").write_bytes(rgba_png(32, 8 * n + 1))
(out / "png_huge_header.png").write_bytes(rgba_png(8000, 8000))


ADAM7 = ((0, 0, 8, 8), (4, 0, 8, 8), (0, 4, 4, 8), (2, 0, 4, 4), (0, 2, 2, 4), (1, 0, 2, 2), (0, 1, 1, 2))


def adam7_rows(width, height):
    """The raw rows of an interlaced RGBA picture: (y, xs) per pass row."""
    for x0, y0, dx, dy in ADAM7:
        xs = list(range(x0, width, dx))
        if xs:
            for y in range(y0, height, dy):
                yield y, xs


# A real interlaced picture, its rows laid out pass by pass as above: it
# decodes only if that layout is libpng's.
w, h = 13, 11
pixels = [[(x * 19, y * 23, (x * y) % 256, 255 - x) for x in range(w)] for y in range(h)]
raw = b"".join(b"\x00" + bytes(c for x in xs for c in pixels[y][x]) for y, xs in adam7_rows(w, h))
(out / "interlaced.png").write_bytes(rgba_png(w, h, 1, zlib.compress(raw)))
(out / "interlaced.rgba").write_bytes(bytes(c for row in pixels for p in row for c in p))
# A narrow interlaced header at the bound and one row past it (passes
# starting right of column 0 are empty in a one-pixel column).
n = len(rgba_png(1, 1, 1))


def adam7_size(width, height):
    return sum((1 + 4 * len(range(x0, width, dx))) * len(range(y0, height, dy))
               for x0, y0, dx, dy in ADAM7 if len(range(x0, width, dx)))


assert adam7_size(w, h) == len(raw)
at = 1
while adam7_size(1, at + 1) <= 1032 * n:
    at += 1
(out / "interlaced_at_bound.png").write_bytes(rgba_png(1, at, 1))
(out / "interlaced_past_bound.png").write_bytes(rgba_png(1, at + 1, 1))
(out / "interlaced_bound.height").write_text(str(at))
