"""Test harness for the installer: temporary application folders and runs of the built programs.

Shared by every end-to-end test of quickmend, on Linux and under an emulator (Wine) alike.
With an emulator the programs are Windows builds: the tool is named deltaforge.exe and the
installer writes paths with a backslash.
"""
import argparse
import hashlib
import os
import random
import shlex
import shutil
import subprocess
import sys
import tempfile
from dataclasses import dataclass, field
from pathlib import Path

PATCH_FILE_NAME = "app.asar.cn.patch"
TARGET = "resources/app.asar"
BACKUP = "resources/app.asar.jp.old"
PROMPT = "按 Enter 键退出..."
# A run that hangs (a pipe deadlock, a wait that never ends) fails instead of blocking CI.
RUN_LIMIT_SECONDS = 120

TRANSCRIPTS = Path(__file__).resolve().parent / "transcripts"


@dataclass
class Programs:
    quickmend: Path
    deltaforge: Path
    emulator: list = field(default_factory=list)
    silent_tool: Path = None  # a stand-in tool that exits 0 and writes nothing

    @property
    def windows(self) -> bool:
        return bool(self.emulator)

    @property
    def tool_name(self) -> str:
        return "deltaforge.exe" if self.windows else "deltaforge"

    @property
    def separator(self) -> str:
        return "\\" if self.windows else "/"

    def command(self, program: Path, *arguments) -> list:
        return [*self.emulator, str(program), *map(str, arguments)]


def parse_programs(argv=None):
    """Reads --quickmend, --deltaforge and --emulator; returns them and the arguments left
    for unittest."""
    parser = argparse.ArgumentParser(add_help=False)
    parser.add_argument("--quickmend", required=True)
    parser.add_argument("--deltaforge", required=True)
    parser.add_argument("--emulator", default="")
    parser.add_argument("--silent-tool", default="")
    known, rest = parser.parse_known_args(sys.argv[1:] if argv is None else argv)
    programs = Programs(Path(known.quickmend).resolve(), Path(known.deltaforge).resolve(),
                        shlex.split(known.emulator),
                        Path(known.silent_tool).resolve() if known.silent_tool else None)
    return programs, [sys.argv[0], *rest]


def sample_archives(seed=7):
    """An unpatched and a patched archive: structured text with edits, insertions and removals,
    large enough that the tool has real work to do."""
    rng = random.Random(seed)
    words = [bytes(rng.choice(b"abcdefghijklmnopqrstuvwxyz") for _ in range(rng.randint(2, 9)))
             for _ in range(500)]
    lines = [b"function f%d() { return %s; }\n" % (i, b" + ".join(rng.choice(words) for _ in range(6)))
             for i in range(4000)]
    old = b"".join(lines)
    for i in rng.sample(range(len(lines)), 150):
        lines[i] = lines[i].replace(b"return", b"yield", 1)
    lines[100:100] = [rng.randbytes(2048)]
    del lines[3000:3050]
    return old, b"".join(lines)


def fingerprint(data: bytes) -> str:
    """A file's content in a form that keeps failure reports short."""
    return "%d bytes, sha256 %s" % (len(data), hashlib.sha256(data).hexdigest()[:16])


class AppFolder:
    """A temporary application root as a user prepares it: the tool, the patch file and
    resources/app.asar. Paths given to its methods are relative, written with '/'."""

    def __init__(self, programs: Programs, root: Path):
        self.programs = programs
        self.root = root

    def path(self, relative: str) -> Path:
        return self.root / relative

    def write(self, relative: str, data: bytes, mode=None):
        target = self.path(relative)
        target.parent.mkdir(parents=True, exist_ok=True)
        target.write_bytes(data)
        if mode is not None:
            target.chmod(mode)

    def read(self, relative: str) -> bytes:
        return self.path(relative).read_bytes()

    def remove(self, relative: str):
        target = self.path(relative)
        if target.is_dir() and not target.is_symlink():
            shutil.rmtree(target)
        else:
            target.unlink()

    def install_real_tool(self, name=None):
        destination = self.path(name or self.programs.tool_name)
        shutil.copy2(self.programs.deltaforge, destination)
        return destination

    def install_silent_tool(self):
        """A built stand-in under the tool's name that exits 0 and writes nothing."""
        shutil.copy2(self.programs.silent_tool, self.path(self.programs.tool_name))

    def install_script_tool(self, body: str):
        """A stand-in for the tool: a shell script (POSIX only) under the tool's name."""
        self.write(self.programs.tool_name, ("#!/bin/sh\n" + body).encode(), mode=0o755)

    def files(self) -> dict:
        """Every entry below the root, the tool and the installer aside: relative path ->
        fingerprint of the content ('link -> target' for links, 'folder' for folders)."""
        found = {}
        skip = {self.programs.tool_name, "deltaforge-real", self.programs.quickmend.name}
        for path in sorted(self.root.rglob("*")):
            relative = path.relative_to(self.root).as_posix()
            if relative in skip:
                continue
            if path.is_symlink():
                found[relative] = "link -> " + os.readlink(path)
            elif path.is_dir():
                found[relative] = "folder"
            else:
                found[relative] = fingerprint(path.read_bytes())
        return found

    def run_tool(self, *arguments):
        """Runs the real tool in this folder, as the installer would."""
        return subprocess.run(self.programs.command(self.programs.deltaforge, *arguments),
                              cwd=self.root, capture_output=True, timeout=RUN_LIMIT_SECONDS)

    def run_quickmend(self, stdin="newline", program=None, prefix=(), **popen):
        """Runs the installer here. stdin: "newline" (the user presses Enter), "end" (input is
        already at its end), or "absent" (no standard input at all). Returns (status, stdout
        text)."""
        command = [*prefix, *self.programs.command(program or self.programs.quickmend)]
        options = dict(cwd=self.root, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                       timeout=RUN_LIMIT_SECONDS, **popen)
        if stdin == "newline":
            result = subprocess.run(command, input=b"\n", **options)
        elif stdin == "end":
            result = subprocess.run(command, stdin=subprocess.DEVNULL, **options)
        elif stdin == "absent":
            result = subprocess.run(command, stdin=subprocess.DEVNULL,
                                    preexec_fn=lambda: os.close(0), **options)
        else:
            raise ValueError(stdin)
        return result.returncode, result.stdout.decode("utf-8")


def make_app_folder(testcase, programs: Programs, old: bytes, patch: bytes) -> AppFolder:
    """A fresh folder with the real tool, the patch and resources/app.asar; removed after the test."""
    root = Path(tempfile.mkdtemp(prefix="quickmend-"))
    testcase.addCleanup(shutil.rmtree, root, ignore_errors=True)
    folder = AppFolder(programs, root)
    folder.install_real_tool()
    folder.write(PATCH_FILE_NAME, patch)
    folder.write(TARGET, old)
    return folder


def made_patch(programs: Programs, old: bytes, new: bytes) -> bytes:
    """The real tool's patch from `old` to `new`, made in a scratch folder of its own with its
    output on pipes."""
    scratch = Path(tempfile.mkdtemp(prefix="deltaforge-patch-"))
    try:
        (scratch / "old").write_bytes(old)
        (scratch / "new").write_bytes(new)
        made = subprocess.run(programs.command(programs.deltaforge, "create", "old", "new", "patch"),
                              cwd=scratch, capture_output=True, timeout=RUN_LIMIT_SECONDS)
        if made.returncode != 0:
            raise RuntimeError("deltaforge create failed with status %d: %s"
                               % (made.returncode, made.stderr.decode("utf-8", "replace")))
        return (scratch / "patch").read_bytes()
    finally:
        shutil.rmtree(scratch, ignore_errors=True)


def chinese_folder(testcase, name: str) -> Path:
    """A fresh folder called `name` (Chinese, with spaces, in the Windows tests), removed after
    the test."""
    parent = Path(tempfile.mkdtemp(prefix="df-windows-"))
    testcase.addCleanup(shutil.rmtree, parent, ignore_errors=True)
    folder = parent / name
    folder.mkdir()
    return folder


def expected_transcript(programs: Programs, name: str, stdin="newline", **values) -> str:
    """The fixture `name` as this platform's installer prints it. In fixtures {tool} is the
    tool's file name, {sep} the path separator, and {key} any value passed in. The prompt
    waits on its own line; a user's Enter is not echoed into the captured output, while at
    the end of input the installer ends the line itself."""
    text = (TRANSCRIPTS / (name + ".txt")).read_text(encoding="utf-8")
    values = {"tool": programs.tool_name, "sep": programs.separator, **values}
    for key, value in values.items():
        text = text.replace("{" + key + "}", value)
    assert text.endswith(PROMPT + "\n"), name
    return text if stdin in ("end", "absent") else text[:-1]
