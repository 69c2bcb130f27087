#!/usr/bin/env python3
"""Writes the tray image and the bundle icons of this folder.

Run it again after changing a drawing below; the outputs are committed.
Pure standard library, so it runs on any machine that builds the app.
"""
import struct
import sys
import zlib
from pathlib import Path

HERE = Path(__file__).resolve().parent

# The chart the bundle icons draw: 40 x 40, bars uniform in opacity, all
# standing on row 29. (first column, last column, top row, alpha)
TRAY_BASELINE = 29
TRAY_BARS = [
    (3, 7, 21, 128),
    (10, 14, 15, 191),
    (18, 21, 9, 255),
    (25, 29, 15, 191),
    (32, 36, 21, 128),
]


def png(width, height, rgba):
    """8-bit RGBA, not interlaced, compressed as tightly as zlib allows."""
    raw = b"".join(
        b"\x00" + bytes(rgba[y * width * 4:(y + 1) * width * 4]) for y in range(height)
    )

    def chunk(kind, data):
        return (struct.pack(">I", len(data)) + kind + data +
                struct.pack(">I", zlib.crc32(kind + data) & 0xFFFFFFFF))

    header = struct.pack(">IIBBBBB", width, height, 8, 6, 0, 0, 0)
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", header) +
            chunk(b"IDAT", zlib.compress(raw, 9)) + chunk(b"IEND", b""))


# The tray icon at every size hosts ask for (16, 22, 24, 32, 48 and twice
# those): hosts scale one large image down to a soft, faint blur.
TRAY_SIZES = (16, 22, 24, 32, 44, 48, 64, 96)
# Bar heights against the tallest, left to right.
TRAY_HEIGHTS = (0.42, 0.68, 1.0, 0.68, 0.42)
TRAY_INK = (0xFF, 0xFF, 0xFF)
TRAY_RIM = (0x1E, 0x1E, 0x1E)


def tray_pixels(size):
    """Opaque white bars in a dark rim, on whole pixels: the white carries
    the shape on a dark bar, the rim on a light one, and nothing is blended
    into a half-visible edge. Neighbouring bars share a rim, so five bars fit
    in 16 pixels (1 + 2 + 1 + 2 ... + 1)."""
    rim = max(1, round(size / 20))
    bar = (size - 6 * rim) // 5
    left = (size - (5 * bar + 6 * rim)) // 2 + rim
    margin = max(1, round(size / 16))
    bottom = size - margin - rim  # first row below the bars
    tallest = bottom - margin - rim
    boxes = []
    for i, share in enumerate(TRAY_HEIGHTS):
        x0 = left + i * (bar + rim)
        boxes.append((x0, x0 + bar, bottom - max(rim + 1, round(tallest * share)), bottom))

    rgba = bytearray(size * size * 4)

    def fill(x0, x1, y0, y1, colour):
        for y in range(y0, y1):
            for x in range(x0, x1):
                rgba[(y * size + x) * 4:(y * size + x) * 4 + 4] = bytes(colour + (255,))

    for x0, x1, y0, y1 in boxes:
        fill(x0 - rim, x1 + rim, y0 - rim, y1 + rim, TRAY_RIM)
    for x0, x1, y0, y1 in boxes:
        fill(x0, x1, y0, y1, TRAY_INK)
    return rgba


def app_icon(size):
    """The bundle icon: the same five bars, white, on a rounded dark tile.

    Drawn at 4x4 samples per pixel so the rounded corners are smooth.
    """
    samples = 4
    radius = 0.22 * size
    tile_top = (0x2B, 0x2F, 0x3A)
    tile_bottom = (0x14, 0x16, 0x1C)
    # The chart (columns 3..36, rows 9..29) fills the middle 64 % of the tile.
    scale = 0.64 * size / (TRAY_BARS[-1][1] + 1 - TRAY_BARS[0][0])
    left_edge = (size - scale * (TRAY_BARS[-1][1] + 1 - TRAY_BARS[0][0])) / 2
    top_edge = (size - scale * (TRAY_BASELINE + 1 - TRAY_BARS[2][2])) / 2
    bars = [(left_edge + (first - TRAY_BARS[0][0]) * scale,
             left_edge + (last + 1 - TRAY_BARS[0][0]) * scale,
             top_edge + (top - TRAY_BARS[2][2]) * scale, alpha)
            for first, last, top, alpha in TRAY_BARS]
    baseline = top_edge + (TRAY_BASELINE + 1 - TRAY_BARS[2][2]) * scale
    shift = 0

    def inside_tile(px, py):
        cx = min(max(px, radius), size - radius)
        cy = min(max(py, radius), size - radius)
        return (px - cx) ** 2 + (py - cy) ** 2 <= radius ** 2

    rgba = bytearray(size * size * 4)
    for y in range(size):
        for x in range(size):
            cover = 0.0
            ink = 0.0
            for sy in range(samples):
                for sx in range(samples):
                    px = x + (sx + 0.5) / samples
                    py = y + (sy + 0.5) / samples
                    if not inside_tile(px, py):
                        continue
                    cover += 1
                    for left, right, top, alpha in bars:
                        if left <= px < right and top + shift <= py < baseline + shift:
                            ink += alpha / 255
            n = samples * samples
            if cover == 0:
                continue
            t = y / max(size - 1, 1)
            base = [round(a + (b - a) * t) for a, b in zip(tile_top, tile_bottom)]
            mix = ink / cover
            colour = [round(c + (255 - c) * mix) for c in base]
            i = (y * size + x) * 4
            rgba[i:i + 4] = bytes(colour + [round(255 * cover / n)])
    return rgba


def icns(entries):
    """Apple icon container holding PNG data (types ic07, ic08, ic09...)."""
    body = b"".join(kind + struct.pack(">I", 8 + len(data)) + data for kind, data in entries)
    return b"icns" + struct.pack(">I", 8 + len(body)) + body


def ico(images):
    """Windows icon container holding PNG data; 256 is written as 0."""
    header = struct.pack("<HHH", 0, 1, len(images))
    offset = 6 + 16 * len(images)
    directory = b""
    data = b""
    for size, blob in images:
        dim = 0 if size >= 256 else size
        directory += struct.pack("<BBBBHHII", dim, dim, 0, 0, 1, 32, len(blob), offset + len(data))
        data += blob
    return header + directory + data


def main():
    out = Path(sys.argv[1]) if len(sys.argv) > 1 else HERE
    out.mkdir(parents=True, exist_ok=True)
    (out / "tray").mkdir(exist_ok=True)
    for size in TRAY_SIZES:
        (out / "tray" / f"{size}x{size}.png").write_bytes(png(size, size, tray_pixels(size)))
    rendered = {size: png(size, size, app_icon(size)) for size in (16, 32, 48, 128, 256, 512)}
    (out / "32x32.png").write_bytes(rendered[32])
    (out / "128x128.png").write_bytes(rendered[128])
    (out / "128x128@2x.png").write_bytes(rendered[256])
    (out / "icon.icns").write_bytes(icns([(b"ic07", rendered[128]), (b"ic08", rendered[256]),
                                          (b"ic09", rendered[512])]))
    (out / "icon.ico").write_bytes(ico([(s, rendered[s]) for s in (16, 32, 48, 256)]))


if __name__ == "__main__":
    main()
