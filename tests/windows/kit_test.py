"""The kit an end user receives (scripts/make_windows_kit.py), made from the built programs:
what it holds, notes that Notepad and Explorer show right and that agree with the installer,
and the unpacked installer at work under the emulator with a patch added beside it.

Usage: kit_test.py --quickmend PATH --deltaforge PATH --emulator "wine" [unittest args]
"""
import re
import shutil
import subprocess
import sys
import tempfile
import unittest
import zipfile
from pathlib import Path

ROOT = Path(__file__).resolve().parents[2]
sys.path[:0] = [str(ROOT / "tests" / "quickmend"), str(ROOT / "scripts")]
import make_windows_kit  # noqa: E402
from app_folder import (BACKUP, PATCH_FILE_NAME, RUN_LIMIT_SECONDS, TARGET, AppFolder,  # noqa: E402
                        Programs, expected_transcript, parse_programs, sample_archives)

PROGRAMS = None  # set by the entry point below
OLD, NEW = sample_archives(seed=13)
END_USER_NOTE = "使用说明.txt"
PATCH_MAKER_NOTE = "补丁制作说明.txt"
ZIP_UTF8_FLAG = 0x800


def scratch(testcase) -> Path:
    folder = Path(tempfile.mkdtemp(prefix="df-kit-"))
    testcase.addCleanup(shutil.rmtree, folder, ignore_errors=True)
    return folder


class Kit(unittest.TestCase):
    maxDiff = None

    def setUp(self):
        self.kit = scratch(self) / "quickmend-kit.zip"
        make_windows_kit.make_kit(PROGRAMS.quickmend, PROGRAMS.deltaforge, self.kit)

    def test_holds_the_programs_and_notes_under_names_explorer_reads_as_utf8(self):
        with zipfile.ZipFile(self.kit) as kit:
            entries = {entry.filename: entry for entry in kit.infolist()}
            self.assertEqual(sorted(entries),
                             sorted(["quickmend.exe", "deltaforge.exe", END_USER_NOTE, PATCH_MAKER_NOTE]))
            for name in (END_USER_NOTE, PATCH_MAKER_NOTE):
                self.assertTrue(entries[name].flag_bits & ZIP_UTF8_FLAG, name)
            self.assertEqual(kit.read("quickmend.exe"), PROGRAMS.quickmend.read_bytes())
            self.assertEqual(kit.read("deltaforge.exe"), PROGRAMS.deltaforge.read_bytes())

    def test_notes_are_notepad_text(self):
        with zipfile.ZipFile(self.kit) as kit:
            for name in (END_USER_NOTE, PATCH_MAKER_NOTE):
                with self.subTest(name):
                    data = kit.read(name)
                    self.assertTrue(data.startswith(b"\xef\xbb\xbf"))
                    text = data[3:].decode("utf-8")  # raises on anything not UTF-8
                    self.assertTrue(text.endswith("\r\n"))
                    self.assertEqual(text.count("\n"), text.count("\r\n"))
                    self.assertEqual(text.count("\r"), text.count("\r\n"))

    def test_end_user_note_quotes_the_installer(self):
        """The stage headings and the undo steps read as the installer prints them."""
        with zipfile.ZipFile(self.kit) as kit:
            note = kit.read(END_USER_NOTE).decode("utf-8-sig").splitlines()
        transcript = expected_transcript(PROGRAMS, "first_run").splitlines()
        quoted = [line for line in transcript if re.match(r"\[\d/4\] |  \d\. ", line)]
        self.assertEqual(len(quoted), 7)  # four stages, three undo steps
        for line in quoted:
            self.assertIn(line.strip(), [note_line.strip() for note_line in note])

    def test_patch_maker_note_makes_the_patch_the_installer_looks_for(self):
        with zipfile.ZipFile(self.kit) as kit:
            note = kit.read(PATCH_MAKER_NOTE).decode("utf-8-sig")
        self.assertIn("deltaforge.exe create 原始\\app.asar 新版\\app.asar " + PATCH_FILE_NAME, note)

    def test_unpacked_installer_patches_with_a_patch_added_beside_it(self):
        folder = scratch(self)
        with zipfile.ZipFile(self.kit) as kit:
            kit.extractall(folder)
        self.assertTrue((folder / END_USER_NOTE).is_file())
        unpacked = Programs(folder / "quickmend.exe", folder / "deltaforge.exe", PROGRAMS.emulator)
        app = AppFolder(unpacked, folder)
        app.write(TARGET, OLD)
        # The patch maker's step: a patch made by the kit's own tool, put beside the programs.
        maker = scratch(self)
        (maker / "old").write_bytes(OLD)
        (maker / "new").write_bytes(NEW)
        made = subprocess.run(unpacked.command(unpacked.deltaforge, "create", "old", "new", PATCH_FILE_NAME),
                              cwd=maker, capture_output=True, timeout=RUN_LIMIT_SECONDS)
        self.assertEqual(made.returncode, 0, made.stderr.decode("utf-8", "replace"))
        shutil.copy(maker / PATCH_FILE_NAME, folder / PATCH_FILE_NAME)

        status, transcript = app.run_quickmend("newline")
        self.assertEqual(transcript, expected_transcript(unpacked, "first_run"))
        self.assertEqual(status, 0)
        self.assertEqual(app.read(TARGET), NEW)
        self.assertEqual(app.read(BACKUP), OLD)


if __name__ == "__main__":
    PROGRAMS, unittest_argv = parse_programs()
    unittest.main(argv=unittest_argv)
