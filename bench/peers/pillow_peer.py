"""Pillow peer: the same composite as picunite-cli, as a careful Python user writes it.

    pillow_peer.py FOREGROUND BACKGROUND OUTPUT and|xor|cover X Y

Only the overlap is cut from either picture and combined; the result is pasted back into the
background, which is written as it is. ImageChops.logical_and / logical_xor take only 1-bit
pictures (and give 0 or 255, not bits), so the bitwise step is numpy's, on the two overlaps alone.
A picture already in RGB is used as loaded: convert('RGB') would copy it whole.

OUTPUT ending in .png is written as PNG, anything else as BMP (Pillow's defaults for either).
"""
import sys

import numpy as np
from PIL import Image

Image.MAX_IMAGE_PIXELS = None


def rgb(name):
    image = Image.open(name)
    return image if image.mode == 'RGB' else image.convert('RGB')


def main():
    fg_name, bg_name, out_name, mode = sys.argv[1:5]
    x, y = int(sys.argv[5]), int(sys.argv[6])
    fmt = 'PNG' if out_name.lower().endswith('.png') else 'BMP'
    bg = rgb(bg_name)
    fg = rgb(fg_name)
    w, h = bg.size
    x0, y0 = max(x, 0), max(y, 0)
    x1, y1 = min(w, x + fg.width), min(h, y + fg.height)
    if x0 < x1 and y0 < y1:
        part = fg.crop((x0 - x, y0 - y, x1 - x, y1 - y))
        del fg
        if mode != 'cover':
            region = np.asarray(bg.crop((x0, y0, x1, y1)))
            op = np.bitwise_and if mode == 'and' else np.bitwise_xor
            part = Image.fromarray(op(region, np.asarray(part)), 'RGB')
            del region
        bg.paste(part, (x0, y0))
        del part
    bg.save(out_name, fmt)


if __name__ == '__main__':
    main()
