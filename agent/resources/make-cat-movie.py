#!/usr/bin/env python3
"""Makes "Cat.mov", the movie of the "Bored Cat" preset: four seconds of a
drawn orange cat's face that sways a little, looks from side to side and
blinks, 320 x 240 at 15 frames a second, H.264 in a .mov file.

The picture is the ffmpeg program's own: a colour source drawn per pixel by
its "geq" filter from the expressions built here (no outside picture), so
the movie can be made again on any machine with ffmpeg and libx264. Run it
from this folder; the movie is kept in the repository."""
import subprocess
import sys

WIDTH, HEIGHT, RATE, SECONDS = 320, 240, 15, 4

# The face's centre sways slowly from side to side.
CX = "(160+7*sin(1.6*T))"
CY = "128"


def disc(cx, cy, r):
    return f"lte(hypot(X-{cx},Y-{cy}),{r})"


def diamond(cx, cy, r):
    return f"lte(abs(X-{cx})+abs(Y-{cy}),{r})"


def ellipse(cx, cy, rx, ry):
    return f"lte(pow((X-{cx})/{rx},2)+pow((Y-{cy})/({ry}),2),1)"


# Eyes close for a fifth of a second every 2.2 s; the pupils wander.
OPEN = "(0.08+0.92*gte(mod(T,2.2),0.2))"
LOOK = "(6*sin(2.3*T))"

head = disc(CX, CY, 64)
ears = f"max({diamond(f'({CX}-44)', 78, 34)},{diamond(f'({CX}+44)', 78, 34)})"
inner_ears = f"max({diamond(f'({CX}-44)', 80, 18)},{diamond(f'({CX}+44)', 80, 18)})"
eyes = f"max({ellipse(f'({CX}-25)', 118, 15, f'15*{OPEN}')},{ellipse(f'({CX}+25)', 118, 15, f'15*{OPEN}')})"
pupils = (f"max({ellipse(f'({CX}-25+{LOOK})', 118, 4, f'12*{OPEN}')},"
          f"{ellipse(f'({CX}+25+{LOOK})', 118, 4, f'12*{OPEN}')})")
nose = diamond(CX, 146, 7)
# Three whiskers a side, lines one and a half pixels thick.
whisker_rows = "+".join(
    f"lte(abs(Y-({150 + 7 * i}+{slope}*abs(X-{CX}))),0.8)"
    for i, slope in ((0, "-0.18"), (1, "0"), (2, "0.18"))
)
whiskers = f"gt({whisker_rows},0)*gte(abs(X-{CX}),26)*lte(abs(X-{CX}),82)"
# Tabby stripes across the forehead.
stripes = f"lt(mod(X-{CX}+200,14),5)*lt(Y,96)*gt(Y,66)*lt(abs(X-{CX}),26)"


def channel(background, fur, stripe, inner, eye, pupil, nose_c, whisker):
    # Later parts lie over earlier ones.
    furred = f"if({stripes},{stripe},{fur})"
    return (f"if({whiskers},{whisker},"
            f"if({nose},{nose_c},"
            f"if({pupils},{pupil},"
            f"if({eyes},{eye},"
            f"if({head},{furred},"
            f"if({inner_ears},{inner},"
            f"if({ears},{fur},{background})))))))")


# A calm blue backdrop that darkens towards the bottom.
red = channel("(70+40*(1-Y/H))", 232, 178, 246, 170, 20, 236, 250)
green = channel("(110+50*(1-Y/H))", 148, 96, 170, 214, 20, 120, 250)
blue = channel("(160+60*(1-Y/H))", 58, 30, 180, 60, 30, 150, 250)


def main():
    out = sys.argv[1] if len(sys.argv) > 1 else "Cat.mov"
    command = [
        "ffmpeg", "-hide_banner", "-loglevel", "error", "-y",
        "-f", "lavfi", "-i", f"color=c=black:s={WIDTH}x{HEIGHT}:r={RATE}:d={SECONDS},format=rgb24",
        "-vf", f"geq=r='{red}':g='{green}':b='{blue}',format=yuv420p",
        "-c:v", "libx264", "-preset", "slow", "-crf", "26", "-threads", "1",
        "-movflags", "+faststart", "-an", out,
    ]
    subprocess.run(command, check=True)


if __name__ == "__main__":
    main()
