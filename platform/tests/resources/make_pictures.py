#!/usr/bin/env python3
"""Draws the example pictures of the resource tests as PNG files (run it here to make them again).

toolbar.png   48 x 16  three 16 x 16 buttons (pause, resume, cancel) on magenta, the colour drawn
                        transparent: 3 colours (4 bits)
printer.png   40 x 30  a printer on magenta with a shaded body: 22 colours (8 bits)
mono.png      13 x 5   a black and white checkerboard: 1 bit, rows not a multiple of 8 pixels
photo.png     20 x 16  a gradient of 320 colours: 24 bits
glass.png      8 x 8   a red pane with alpha rising to the right: 32 bits with alpha
status32.png  32 x 32  an icon: a green disc with a magenta mark, transparent outside the disc
status16.png  16 x 16  the same at 16 x 16
"""
import struct
import zlib

MAGENTA = (255, 0, 255, 255)
BLACK = (0, 0, 0, 255)
WHITE = (255, 255, 255, 255)
GRAY = (128, 128, 128, 255)


def write_png(name, width, height, pixel):
    raw = b"".join(
        b"\0" + b"".join(bytes(pixel(x, y)) for x in range(width)) for y in range(height))

    def chunk(kind, data):
        body = kind + data
        return struct.pack(">I", len(data)) + body + struct.pack(">I", zlib.crc32(body) & 0xFFFFFFFF)

    header = struct.pack(">IIBBBBB", width, height, 8, 6, 0, 0, 0)  # 8-bit RGBA
    with open(name, "wb") as f:
        f.write(b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", header) + chunk(b"IDAT", zlib.compress(raw, 9)) +
                chunk(b"IEND", b""))


def toolbar(x, y):
    button, u = divmod(x, 16)
    if u in (0, 15) or y in (0, 15):
        return GRAY
    if button == 0 and 4 <= y <= 11 and u in (5, 6, 9, 10):  # pause: two bars
        return BLACK
    if button == 1 and 4 <= y <= 11 and 5 <= u <= 5 + min(y - 4, 11 - y):  # resume: a triangle
        return BLACK
    if button == 2 and 4 <= y <= 11 and (u - y == 1 or u + y == 16):  # cancel: a cross
        return BLACK
    return MAGENTA


def printer(x, y):
    if 5 <= y <= 24 and 4 <= x <= 35:
        shade = 100 + 5 * (y - 5)  # 20 shades of grey-blue down the body
        return (shade // 2, shade // 2, shade, 255)
    if 0 <= y < 5 and 10 <= x <= 29:
        return WHITE  # the paper
    return MAGENTA


def mono(x, y):
    return WHITE if (x + y) % 2 else BLACK


def photo(x, y):
    return (x * 12, y * 16, (x * y) % 256, 255)


def glass(x, y):
    return (200, 16 * y, 0, 32 * x + 16)


def status(size):
    def pixel(x, y):
        c = (size - 1) / 2
        if (x - c) ** 2 + (y - c) ** 2 > (size / 2) ** 2:
            return (0, 0, 0, 0)
        if abs(x - c) < size / 8 and abs(y - c) < size / 8:
            return MAGENTA
        return (0, 160, 0, 255)
    return pixel


write_png("toolbar.png", 48, 16, toolbar)
write_png("printer.png", 40, 30, printer)
write_png("mono.png", 13, 5, mono)
write_png("photo.png", 20, 16, photo)
write_png("glass.png", 8, 8, glass)
write_png("status32.png", 32, 32, status(32))
write_png("status16.png", 16, 16, status(16))
