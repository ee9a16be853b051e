#!/usr/bin/env python3
"""Turns the window test's 24-bit BMP into a PNG: bmp_to_png.py <in.bmp> <out.png>."""
import struct
import sys
import zlib


def read_bmp(path):
    with open(path, "rb") as f:
        data = f.read()
    if data[:2] != b"BM":
        raise SystemExit(f"{path}: not a BMP file")
    offset = struct.unpack_from("<I", data, 10)[0]
    width, height, _planes, bits = struct.unpack_from("<iiHH", data, 18)
    if bits != 24 or width <= 0 or height == 0:
        raise SystemExit(f"{path}: expected a 24-bit BMP, got {bits} bits {width}x{height}")
    stride = (width * 3 + 3) & ~3
    rows = []
    for y in range(abs(height)):
        start = offset + y * stride
        bgr = data[start:start + width * 3]
        if len(bgr) != width * 3:
            raise SystemExit(f"{path}: truncated")
        rgb = bytearray(bgr)
        rgb[0::3], rgb[2::3] = bgr[2::3], bgr[0::3]
        rows.append(bytes(rgb))
    if height > 0:
        rows.reverse()  # stored bottom-up
    return width, abs(height), rows


def chunk(kind, body):
    return struct.pack(">I", len(body)) + kind + body + struct.pack(">I", zlib.crc32(kind + body) & 0xFFFFFFFF)


def write_png(path, width, height, rows):
    raw = b"".join(b"\x00" + row for row in rows)
    png = b"\x89PNG\r\n\x1a\n"
    png += chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, 8, 2, 0, 0, 0))
    png += chunk(b"IDAT", zlib.compress(raw, 9))
    png += chunk(b"IEND", b"")
    with open(path, "wb") as f:
        f.write(png)


def main():
    if len(sys.argv) != 3:
        raise SystemExit("usage: bmp_to_png.py <in.bmp> <out.png>")
    width, height, rows = read_bmp(sys.argv[1])
    # A blank capture (one colour everywhere) means nothing was drawn: fail rather than
    # publish an empty picture.
    if len({row for row in rows}) <= 1 and len(set(rows[0][i:i + 3] for i in range(0, len(rows[0]), 3))) <= 1:
        raise SystemExit(f"{sys.argv[1]}: the capture is blank")
    write_png(sys.argv[2], width, height, rows)
    print(f"wrote {sys.argv[2]} ({width}x{height})")


if __name__ == "__main__":
    main()
