#!/usr/bin/env python3
"""Makes the README picture: plays generated tones in the built player inside
a 121 x 26 pseudo-terminal, takes one whole frame once the analysis has lit
the bars, and paints it cell by cell, in the colours the frame asks for, into
a PNG.

usage: screenshot.py PLAYER OUTPUT.png

Needs python3-pil and the DejaVu Sans Mono font (fonts-dejavu-core)."""

import math
import os
import random
import re
import shutil
import struct
import sys
import tempfile
import time
import wave

from PIL import Image, ImageDraw, ImageFont

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from pty_player import ROWS, COLS, PtyPlayer  # noqa: E402

RATE = 44100
SGR = re.compile(r"\x1b\[([0-9;]*)m")
FONT_DIR = "/usr/share/fonts/truetype/dejavu"
# DejaVu Sans Mono advances 1233/2048 em: at 25 px a cell is 15.05 px wide, so
# whole-pixel cells keep box lines and bars joined without visible seams.
FONT_SIZE = 25
BACKGROUND = (16, 16, 20)
DEFAULT_FG = (235, 235, 240)
PAD = 18

# Title and the partials of each tone: (frequency in Hz, amplitude), spread
# so that the spectrum shows a shape rather than one peak. All sit in one
# folder so the playlist order (by name) is fixed and the richest plays first.
FOLDER = "Synth Studies"
TRACKS = [
    ("Glass Harmonics", [(82.5, .30), (165, .24), (330, .17), (660, .12), (990, .08), (1980, .06), (3960, .035), (7920, .02), (15840, .01)]),
    ("Low Tide", [(55, .35), (82.5, .2), (165, .12), (330, .08), (2640, .04)]),
    ("Morning Drone", [(98, .3), (147, .2), (196, .15), (588, .08), (4704, .03)]),
    ("Octave Ladder", [(65.4, .3), (130.8, .2), (261.6, .15), (523.2, .1), (1046.5, .07), (2093, .05)]),
    ("Test Pattern", [(1000, .3)]),
]


def write_tone(path, partials, seconds, seed):
    """A stereo 16-bit WAV: the partials, each with a slow tremolo of its own,
    under a pulse of two beats a second, so the level line rises and falls."""
    rng = random.Random(seed)
    phases = [rng.random() * 2 * math.pi for _ in partials]
    wobble = [0.15 + 0.6 * rng.random() for _ in partials]
    steps = [2 * math.pi * f / RATE for f, _ in partials]
    frames = bytearray()
    for n in range(seconds * RATE):
        t = n / RATE
        v = 0.0
        for (f, a), step, ph, w in zip(partials, steps, phases, wobble):
            v += a * (0.65 + 0.35 * math.sin(2 * math.pi * w * t + ph)) * math.sin(step * n + ph)
        beat = (t * 2.0) % 1.0
        v *= 0.35 + 0.65 * math.exp(-4.0 * beat) * (0.6 + 0.4 * math.sin(2 * math.pi * 0.13 * t) ** 2)
        v += 0.002 * (rng.random() * 2 - 1)
        s = max(-32767, min(32767, int(v * 32767)))
        frames += struct.pack("<hh", s, s)
    with wave.open(path, "wb") as w:
        w.setnchannels(2)
        w.setsampwidth(2)
        w.setframerate(RATE)
        w.writeframes(bytes(frames))


def make_library(home):
    folder = os.path.join(home, "Musics", FOLDER)
    os.makedirs(folder)
    for i, (title, partials) in enumerate(TRACKS):
        # Only the first track is heard; the others just fill the playlist.
        seconds = 30 if i == 0 else 15 + 7 * i
        write_tone(os.path.join(folder, title + ".wav"), partials, seconds, seed=i + 1)


def lit_bar_cells(frame):
    return sum(frame.count(ch) for ch in "▃▄▅▆▇█")


def capture_frame(player, home, disk_file):
    def frames():
        return [f.decode("utf-8", "replace") for f in p.frames(colours=True)]

    with PtyPlayer(player, home, audio_out=disk_file, logname="orvane-screenshot") as p:
        if p.wait_for(lambda: any("FFT-ACTIVE" in f for f in frames()), 30) is None:
            raise SystemExit("the dashboard never showed FFT-ACTIVE")
        p.send(b" ")
        # Let the bars rise and the level line fill its history before taking one.
        p.pump_for(6)
        since = p.mark()
        chosen = None
        deadline = time.monotonic() + 20
        while chosen is None:
            if time.monotonic() > deadline:
                raise SystemExit("no frame with the analysis running and the bars lit")
            p.pump_for(0.3)
            candidates = [f.decode("utf-8", "replace") for f in p.frames(since, colours=True)]
            candidates = [f for f in candidates if "FFT-ACTIVE" in f and "[PLAYING]" in f]
            if candidates:
                best = max(candidates, key=lit_bar_cells)
                if lit_bar_cells(best) >= 60:
                    chosen = best
        p.quit()
        return chosen


def parse_cells(frame):
    """The frame as rows of (character, colour, bold) cells."""
    rows = []
    for line in frame.split("\n")[:ROWS]:
        fg, bold, cells, pos = DEFAULT_FG, False, [], 0
        for m in SGR.finditer(line):
            cells.extend((ch, fg, bold) for ch in line[pos:m.start()])
            pos = m.end()
            params = [int(p) if p else 0 for p in m.group(1).split(";")]
            i = 0
            while i < len(params):
                p = params[i]
                if p == 0:
                    fg, bold = DEFAULT_FG, False
                elif p == 1:
                    bold = True
                elif p == 22:
                    bold = False
                elif p == 39:
                    fg = DEFAULT_FG
                elif p == 38 and i + 4 < len(params) and params[i + 1] == 2:
                    fg = tuple(params[i + 2:i + 5])
                    i += 4
                i += 1
        cells.extend((ch, fg, bold) for ch in line[pos:].replace("\r", ""))
        rows.append(cells)
    return rows


# Light box-drawing characters as the cell edges their lines reach: left,
# right, up, down. Drawn as shapes so that lines meet across cells exactly.
BOX = {"─": "lr", "│": "ud", "├": "udr", "┤": "udl", "┬": "lrd", "┴": "lru", "┼": "lrud",
       "╭": "rd", "╮": "ld", "╰": "ru", "╯": "lu"}
ARC_START = {"╭": 180, "╮": 270, "╰": 90, "╯": 0}  # PIL angles run clockwise from 3 o'clock


def draw_box(draw, glyph, left, top, cw, ch, fg):
    right, bottom = left + cw - 1, top + ch - 1
    cx, cy = left + cw // 2, top + ch // 2
    edges = BOX[glyph]
    if glyph in ARC_START:
        r = cw // 2
        ax = cx + (r if "r" in edges else -r)
        ay = cy + (r if "d" in edges else -r)
        draw.arc([ax - r - 1, ay - r - 1, ax + r, ay + r], ARC_START[glyph], ARC_START[glyph] + 90, fill=fg, width=2)
        if "r" in edges:
            draw.rectangle([ax, cy - 1, right, cy], fill=fg)
        else:
            draw.rectangle([left, cy - 1, ax, cy], fill=fg)
        if "d" in edges:
            draw.rectangle([cx - 1, ay, cx, bottom], fill=fg)
        else:
            draw.rectangle([cx - 1, top, cx, ay], fill=fg)
        return
    if "l" in edges:
        draw.rectangle([left, cy - 1, cx, cy], fill=fg)
    if "r" in edges:
        draw.rectangle([cx - 1, cy - 1, right, cy], fill=fg)
    if "u" in edges:
        draw.rectangle([cx - 1, top, cx, cy], fill=fg)
    if "d" in edges:
        draw.rectangle([cx - 1, cy - 1, cx, bottom], fill=fg)


def paint(rows, out_path):
    regular = ImageFont.truetype(os.path.join(FONT_DIR, "DejaVuSansMono.ttf"), FONT_SIZE)
    bold = ImageFont.truetype(os.path.join(FONT_DIR, "DejaVuSansMono-Bold.ttf"), FONT_SIZE)
    ascent, descent = regular.getmetrics()
    cw = round(regular.getlength("M"))
    ch = ascent + descent
    width = max(len(r) for r in rows)
    img = Image.new("RGB", (width * cw + 2 * PAD, len(rows) * ch + 2 * PAD), BACKGROUND)
    draw = ImageDraw.Draw(img)
    for y, row in enumerate(rows):
        for x, (glyph, fg, is_bold) in enumerate(row):
            if glyph == " ":
                continue
            left, top = PAD + x * cw, PAD + y * ch
            code = ord(glyph)
            if 0x2581 <= code <= 0x2588:  # lower eighth blocks: exact rectangles, no seams
                eighths = code - 0x2580
                draw.rectangle([left, top + ch - round(ch * eighths / 8), left + cw - 1, top + ch - 1], fill=fg)
            elif glyph in BOX:
                draw_box(draw, glyph, left, top, cw, ch, fg)
            else:
                draw.text((left, top), glyph, font=bold if is_bold else regular, fill=fg)
    img.save(out_path, optimize=True)


def main():
    if len(sys.argv) != 3:
        raise SystemExit("usage: screenshot.py PLAYER OUTPUT.png")
    player, out_path = os.path.abspath(sys.argv[1]), sys.argv[2]
    work = tempfile.mkdtemp(prefix="orvane-screenshot.")
    try:
        home = os.path.join(work, "home")
        make_library(home)
        frame = capture_frame(player, home, os.path.join(work, "audio.raw"))
        rows = parse_cells(frame)
        while rows and not rows[-1]:
            rows.pop()
        if len(rows) < 25 or any(len(r) != COLS for r in rows[:25]):
            raise SystemExit("the frame taken is not 25 rows of %d cells" % COLS)
        paint(rows, out_path)
        print("wrote %s (%d rows of %d cells)" % (out_path, len(rows), COLS))
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
