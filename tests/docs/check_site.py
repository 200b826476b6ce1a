"""Screenshots of the built documentation site in headless Chromium, and what a reader
would see in them: the front page drawn (not blank), and on a gallery page the example's
picture, there and as drawn.

    check_site.py SITE OUT

SITE is the built HTML (build/docs), OUT where the screenshots go. The pages are read
through file:// URLs; Chromium resolves no host name, so nothing leaves the machine.
Exits non-zero, naming the fault, when a check fails.
"""

import re
import subprocess
import sys
import tempfile
from pathlib import Path

import numpy as np
from PIL import Image

WIDTH, HEIGHT = 1280, 1800
GALLERY_PAGE = "gallery/plot_casino.html"
PICTURE = "sphx_glr_plot_casino_001.png"


def chromium(profile: Path, *arguments: str) -> str:
    command = ["chromium", "--headless", "--no-sandbox", "--disable-gpu", "--hide-scrollbars", "--no-first-run",
               "--disable-background-networking", "--disable-component-update", "--disable-sync",
               "--host-resolver-rules=MAP * ~NOTFOUND", f"--user-data-dir={profile}",
               f"--window-size={WIDTH},{HEIGHT}", "--virtual-time-budget=10000", *arguments]
    run = subprocess.run(command, capture_output=True, text=True, timeout=120)
    if run.returncode != 0:
        raise SystemExit(f"chromium {' '.join(arguments)} failed ({run.returncode}): {run.stderr.strip()[-2000:]}")
    return run.stdout


def screenshot(profile: Path, page: Path, out: Path) -> np.ndarray:
    out.unlink(missing_ok=True)
    chromium(profile, f"--screenshot={out}", page.as_uri())
    if not out.is_file():
        raise SystemExit(f"{out}: chromium wrote no screenshot of {page}")
    image = Image.open(out)
    if image.format != "PNG" or image.size != (WIDTH, HEIGHT):
        raise SystemExit(f"{out}: expected a {WIDTH} x {HEIGHT} PNG, got a {image.size[0]} x {image.size[1]} "
                         f"{image.format}")
    return np.asarray(image.convert("RGB"), dtype=float)


def check_drawn(pixels: np.ndarray, where: str) -> None:
    """Not blank: many colours (text, its anti-aliasing, the theme's) and real contrast."""
    colours = len(np.unique(pixels.reshape(-1, 3).astype(np.uint8), axis=0))
    spread = pixels.std()
    if colours < 64 or spread < 8:
        raise SystemExit(f"{where}: looks blank ({colours} distinct colours, standard deviation {spread:.1f})")
    print(f"{where}: {colours} distinct colours, standard deviation {spread:.1f}")


def picture_box(profile: Path, page: Path, source: str) -> tuple:
    """Where the page lays out its <img> of `source`, in CSS pixels of the window: a copy of
    the page beside it, with a script that writes the image's box into the DOM."""
    probe_script = ('<script>window.addEventListener("load", () => { const box = document.querySelector('
                    f'\'img[src="{source}"]\').getBoundingClientRect(); document.body.setAttribute("data-box", '
                    '[box.left, box.top + window.scrollY, box.width, box.height].join(",")); });</script>')
    html = page.read_text(encoding="utf-8").replace("</body>", probe_script + "</body>", 1)
    probe = page.with_name(".probe-" + page.name)
    try:
        probe.write_text(html, encoding="utf-8")
        dom = chromium(profile, "--dump-dom", probe.as_uri())
    finally:
        probe.unlink(missing_ok=True)
    found = re.search(r'data-box="([-\d.]+),([-\d.]+),([-\d.]+),([-\d.]+)"', dom)
    if found is None:
        raise SystemExit(f"{page}: the probe found no laid-out image {source}")
    return tuple(round(float(value)) for value in found.groups())


def check_picture(pixels: np.ndarray, box: tuple, picture: Path, where: str) -> None:
    """The screenshot shows the example's picture inside its box: the region differs from
    the page's background and matches the PNG scaled to the box."""
    left, top, width, height = box
    if width < 200 or height < 100 or left < 0 or top < 0 or left + width > WIDTH or top + height > HEIGHT:
        raise SystemExit(f"{where}: the picture's box {box} is not inside the {WIDTH} x {HEIGHT} screenshot")
    region = pixels[top:top + height, left:left + width]
    drawn = (np.abs(region - 255).max(axis=2) > 32).mean()
    expected = np.asarray(Image.open(picture).convert("RGB").resize((width, height), Image.BILINEAR), dtype=float)
    difference = np.abs(region - expected).mean()
    if drawn < 0.03 or difference > 12:
        raise SystemExit(f"{where}: the picture's box {box} does not show {picture.name} "
                         f"({drawn:.1%} of it drawn, mean difference {difference:.1f} of 255)")
    print(f"{where}: {picture.name} at {box}, {drawn:.1%} of it drawn, mean difference {difference:.1f} of 255")


def main(site: Path, out: Path) -> None:
    out.mkdir(parents=True, exist_ok=True)
    gallery = site / GALLERY_PAGE
    sources = re.findall(r'<img[^>]*src="([^"]*' + re.escape(PICTURE) + ')"', gallery.read_text(encoding="utf-8"))
    if not sources:
        raise SystemExit(f"{gallery}: no <img> of {PICTURE}")
    picture = (gallery.parent / sources[0]).resolve()
    if not picture.is_file():
        raise SystemExit(f"{gallery}: its picture {sources[0]} is not in the site")
    with tempfile.TemporaryDirectory() as profile:
        front = screenshot(Path(profile), site / "index.html", out / "front.png")
        check_drawn(front, out / "front.png")
        shown = screenshot(Path(profile), gallery, out / "gallery.png")
        check_drawn(shown, out / "gallery.png")
        check_picture(shown, picture_box(Path(profile), gallery, sources[0]), picture, out / "gallery.png")


if __name__ == "__main__":
    if len(sys.argv) != 3:
        raise SystemExit(__doc__)
    main(Path(sys.argv[1]).resolve(), Path(sys.argv[2]).resolve())
