"""Pillow + numpy peer: the same composite as picunite-cli, written as a Python user would.

    pillow_peer.py FOREGROUND BACKGROUND OUTPUT and|xor|cover X Y

OUTPUT ending in .png is written as PNG, anything else as BMP.
"""
import sys

import numpy as np
from PIL import Image

Image.MAX_IMAGE_PIXELS = None


def main():
    fg_name, bg_name, out_name, mode = sys.argv[1:5]
    x, y = int(sys.argv[5]), int(sys.argv[6])
    fmt = 'PNG' if out_name.lower().endswith('.png') else 'BMP'  # Pillow's defaults for either
    bg = Image.open(bg_name).convert('RGB')
    fg = Image.open(fg_name).convert('RGB')
    if mode == 'cover':
        bg.paste(fg, (x, y))  # clips on every side
        bg.save(out_name, fmt)
        return
    b = np.array(bg)
    del bg
    f = np.asarray(fg)
    h, w = b.shape[:2]
    x0, y0 = max(x, 0), max(y, 0)
    x1, y1 = min(w, x + f.shape[1]), min(h, y + f.shape[0])
    if x0 < x1 and y0 < y1:
        region = b[y0:y1, x0:x1]
        part = f[y0 - y:y1 - y, x0 - x:x1 - x]
        (np.bitwise_and if mode == 'and' else np.bitwise_xor)(region, part, out=region)
    Image.fromarray(b).save(out_name, fmt)


if __name__ == '__main__':
    main()
