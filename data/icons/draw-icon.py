#!/usr/bin/python3
"""Draws picunite's icon: a framed picture of a green landscape with a sun and an overlapping
blue square, as 24-bit colour with a 1-bit mask (opaque inside the frame, clear outside).
Run it to regenerate the PNGs beside it."""
import os
from PIL import Image, ImageDraw

def draw(size):
    s = size / 32.0
    img = Image.new("RGBA", (size, size), (0, 0, 0, 0))
    d = ImageDraw.Draw(img)
    box = lambda x0, y0, x1, y1: [round(x0 * s), round(y0 * s), round(x1 * s) - 1, round(y1 * s) - 1]
    d.rectangle(box(1, 3, 31, 29), fill=(92, 64, 40, 255))          # wooden frame
    d.rectangle(box(3, 5, 29, 27), fill=(192, 255, 192, 255))       # light green picture
    d.rectangle(box(3, 5, 29, 15), fill=(150, 200, 255, 255))       # sky
    d.ellipse(box(20, 7, 27, 14), fill=(255, 210, 0, 255))          # sun
    d.polygon([(3 * s, 27 * s - 1), (12 * s, 13 * s), (21 * s, 27 * s - 1)], fill=(40, 140, 60, 255))
    d.rectangle(box(14, 16, 26, 25), fill=(40, 80, 220, 255))       # the pasted-in foreground
    d.rectangle(box(16, 18, 24, 23), fill=(255, 255, 255, 255))
    return img

here = os.path.dirname(os.path.abspath(__file__))
for size in (32, 64, 128, 256):
    draw(size).save(os.path.join(here, f"picunite-{size}.png"))
