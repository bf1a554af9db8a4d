#!/usr/bin/env python3
"""Packs the kit an end user receives: the two Windows programs and two notes in one zip.

The notes live in packaging/windows-kit/ as plain UTF-8 text. In the kit they carry a
byte-order mark and CRLF line ends, so Notepad shows them right on any code page, and Chinese
names, which zipfile marks as UTF-8 (flag bit 11) so that Explorer shows them as such.
The patch maker adds app.asar.cn.patch to the kit afterwards.

Usage: make_windows_kit.py --quickmend EXE --deltaforge EXE --output ZIP
"""
import argparse
import os
import time
import zipfile
from pathlib import Path

NOTES_DIR = Path(__file__).resolve().parents[1] / "packaging" / "windows-kit"
# Name in the kit -> source in NOTES_DIR.
NOTES = {"使用说明.txt": "end-user.txt", "补丁制作说明.txt": "patch-maker.txt"}
BOM = "\ufeff"


def notepad_text(source: Path) -> bytes:
    lines = source.read_text(encoding="utf-8").splitlines()
    return (BOM + "".join(line + "\r\n" for line in lines)).encode("utf-8")


def make_kit(quickmend: Path, deltaforge: Path, output: Path):
    partial = output.with_name(output.name + ".partial")
    now = time.localtime()[:6]
    with zipfile.ZipFile(partial, "w", compression=zipfile.ZIP_DEFLATED) as kit:
        kit.write(quickmend, "quickmend.exe")
        kit.write(deltaforge, "deltaforge.exe")
        for name, source in NOTES.items():
            kit.writestr(zipfile.ZipInfo(name, date_time=now), notepad_text(NOTES_DIR / source),
                         compress_type=zipfile.ZIP_DEFLATED)
    os.replace(partial, output)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--quickmend", type=Path, required=True)
    parser.add_argument("--deltaforge", type=Path, required=True)
    parser.add_argument("--output", type=Path, required=True)
    arguments = parser.parse_args()
    make_kit(arguments.quickmend, arguments.deltaforge, arguments.output)


if __name__ == "__main__":
    main()
