"""Both programs on a real Windows console, on code pages 936 and 437.

Wine gives a program a console of its own when the program's standard streams are a terminal,
and shows that console's screen on the terminal as UTF-8. The console's code page follows the
locale Wine starts in: zh_CN.UTF-8 gives 936 (Simplified Chinese Windows), C.UTF-8 gives 437.
Text written to a console as UTF-8 bytes shows as mojibake on either; only the wide API shows
Chinese whatever the code page. Here the programs run on a pseudo-terminal, in a folder with a
Chinese name, and what the terminal shows is compared line by line with what they should say.

Usage: console_e2e.py --quickmend PATH --deltaforge PATH --emulator "wine" [unittest args]
"""
import codecs
import fcntl
import os
import pty
import random
import re
import select
import struct
import subprocess
import sys
import termios
import threading
import tty
import unittest
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "quickmend"))
from app_folder import (PATCH_FILE_NAME, PROMPT, TARGET, AppFolder,  # noqa: E402
                        expected_transcript, made_patch, parse_programs, sample_archives)
from app_folder import chinese_folder as shared_chinese_folder  # noqa: E402

PROGRAMS = None  # set by the entry point below
LOCALES = {936: "zh_CN.UTF-8", 437: "C.UTF-8"}
FOLDER_NAME = "补丁 控制台"
# Wine can take many seconds to start a program on a busy machine; every wait is for text
# to show, and only a failure waits this long.
WAIT_SECONDS = 180
# Larger than any transcript, so the console never scrolls and the screen keeps everything.
ROWS, COLUMNS = 120, 160


def kilobytes(byte_count: int) -> str:
    # An exact binary fraction, so the two decimals round half to even as the tool's do.
    return "%.2f" % (byte_count / 1024)


def chinese_folder(testcase) -> Path:
    return shared_chinese_folder(testcase, FOLDER_NAME)


def big_archives():
    """A pair of several 4 MiB slices, so that the tool shows several percentages while it
    makes the patch."""
    rng = random.Random(17)
    old = rng.randbytes(8 << 20)
    new = bytearray(old)
    for offset in range(0, len(new), 1 << 16):
        new[offset] ^= 0x5A
    new[1 << 20:1 << 20] = rng.randbytes(1 << 20)
    return old, bytes(new)


class Screen:
    """What a terminal shows of the text Wine's console sends it. The console redraws what
    changed with text, carriage returns, new lines, erase-to-end-of-line and the cursor's
    visibility; any other escape sequence is collected in `unknown`, and fails the test
    rather than be misread. A cell holds one character, as in the console's own buffer."""

    ESCAPE = re.compile(r"\x1b(?:\[([0-9;?]*)([@-~])|\][^\x07\x1b]*(?:\x07|\x1b\\)|[@-Z\\-_])")

    def __init__(self):
        self.rows = [[]]
        self.row = self.column = 0
        # Every text a row held before a carriage return or an erase rewrote it.
        self.rewritten = []
        self.unknown = []  # escape sequences this model does not follow

    def feed(self, text: str):
        position = 0
        for match in self.ESCAPE.finditer(text):
            self._put_text(text[position:match.start()])
            self._escape(match)
            position = match.end()
        self._put_text(text[position:])

    def text(self) -> str:
        """The screen, each row without its trailing blanks (a terminal shows none)."""
        return "\n".join("".join(cells).rstrip() for cells in self.rows)

    def _line(self) -> list:
        while len(self.rows) <= self.row:
            self.rows.append([])
        return self.rows[self.row]

    def _remember(self):
        shown = "".join(self._line()).rstrip()
        if shown:
            self.rewritten.append(shown)

    def _put_text(self, text: str):
        for character in text:
            if character == "\r":
                self._remember()
                self.column = 0
            elif character == "\n":
                self.row += 1
                self._line()
            elif character == "\b":
                self.column = max(self.column - 1, 0)
            elif character >= " ":
                cells = self._line()
                cells.extend(" " * (self.column + 1 - len(cells)))
                cells[self.column] = character
                self.column += 1

    def _escape(self, match):
        parameters, final = match.group(1), match.group(2)
        if match.group(0).startswith("\x1b]") or (parameters or "").startswith("?"):
            return  # the window's title, the cursor shown or hidden: the text stays as it is
        if final == "K" and parameters in ("", "0"):
            self._remember()
            del self._line()[self.column:]
        else:
            self.unknown.append(match.group(0))


class Console:
    """One program on a console of its own: Wine on a pseudo-terminal, in the given locale."""

    def __init__(self, testcase, command, cwd, code_page):
        self.testcase = testcase
        self.screen = Screen()
        self.changed = threading.Condition()
        self.ended = False  # the terminal closed: nothing more will show
        self.stopping = False
        controller, terminal = pty.openpty()
        # Raw, as keys come from a terminal emulator: the line discipline would turn a typed
        # Enter into a line feed, which the console takes for Ctrl+Enter.
        tty.setraw(terminal)
        fcntl.ioctl(terminal, termios.TIOCSWINSZ, struct.pack("HHHH", ROWS, COLUMNS, 0, 0))
        locale = LOCALES[code_page]
        env = dict(os.environ, LANG=locale, LC_ALL=locale)
        try:
            self.process = subprocess.Popen(command, cwd=cwd, env=env, stdin=terminal,
                                            stdout=terminal, stderr=terminal, start_new_session=True)
        finally:
            os.close(terminal)
        self.controller = controller
        self.reader = threading.Thread(target=self._read, daemon=True)
        self.reader.start()
        testcase.addCleanup(self._close)

    def _read(self):
        decoder = codecs.getincrementaldecoder("utf-8")("replace")
        while True:
            # Another Wine program may hold the terminal after ours has ended; a test that is
            # done then stops reading.
            if not select.select([self.controller], [], [], 0.5)[0]:
                if self.stopping:
                    chunk = b""
                else:
                    continue
            else:
                try:
                    chunk = os.read(self.controller, 65536)
                except OSError:  # EIO: every program holding the terminal has ended
                    chunk = b""
            with self.changed:
                if chunk:
                    self.screen.feed(decoder.decode(chunk))
                else:
                    self.ended = True
                self.changed.notify_all()
            if not chunk:
                return

    def _close(self):
        if self.process.poll() is None:
            self.process.kill()
        self.process.wait()
        self.stopping = True
        self.reader.join()
        os.close(self.controller)

    def wait_for(self, condition, what: str):
        """Waits until condition(screen text) holds; fails, showing the screen, if it never
        does. Returns the screen text."""
        with self.changed:
            self.changed.wait_for(lambda: condition(self.screen.text()) or self.ended, WAIT_SECONDS)
            shown = self.screen.text()
        if not condition(shown):
            self.testcase.fail("never shown: %s\n--- the screen ---\n%s" % (what, shown))
        return shown

    def wait_for_text(self, text: str):
        return self.wait_for(lambda shown: text in shown, repr(text))

    def screen_text(self) -> str:
        with self.changed:
            return self.screen.text()

    def type(self, keys: str):
        os.write(self.controller, keys.encode("utf-8"))

    def finish(self, expected):
        """Waits for the program's exit status, then for the screen to read `expected` (text,
        a function that gives it once the program has ended, or None for whatever shows) or
        the terminal to close.
        Returns (status, screen text, rows rewritten on the way)."""
        try:
            status = self.process.wait(WAIT_SECONDS)
        except subprocess.TimeoutExpired:
            self.testcase.fail("still running\n--- the screen ---\n" + self.screen_text())
        if callable(expected):
            expected = expected()
        with self.changed:
            self.changed.wait_for(lambda: self.screen.text() == expected or self.ended, WAIT_SECONDS)
            shown = self.screen.text()
        self.testcase.assertEqual(self.screen.unknown, [], "escape sequences the screen missed")
        return status, shown, list(self.screen.rewritten)


class ConsoleTestCase(unittest.TestCase):
    maxDiff = None

    def run_on_console(self, program, *arguments, cwd, code_page):
        return Console(self, PROGRAMS.command(program, *arguments), cwd, code_page)


class CodePages(ConsoleTestCase):
    """The tests below mean something only if the console really runs on the code page, and
    shows UTF-8 bytes written to it as mojibake: a program that wrote bytes would then fail."""

    def test_console_code_page_follows_the_locale_and_garbles_utf8_bytes(self):
        for code_page in LOCALES:
            with self.subTest(code_page=code_page):
                folder = chinese_folder(self)
                (folder / "字节.txt").write_bytes("自动\r\n".encode("utf-8"))
                console = Console(self, [*PROGRAMS.emulator, "cmd", "/c", "chcp & type 字节.txt"],
                                  folder, code_page)
                status, shown, _ = console.finish(None)
                self.assertEqual(status, 0)
                lines = shown.split("\n")
                self.assertRegex(lines[0], r"\b%d$" % code_page)
                self.assertNotIn("自动", shown)
                self.assertNotEqual(lines[1], "")


class ToolOnConsole(ConsoleTestCase):
    def test_progress_lines_and_summary_on_both_code_pages(self):
        old_data, new_data = big_archives()
        old, new, patch, output = (r"旧 版本\游戏 数据.asar", r"新 版本\游戏 数据.asar", "更新 补丁.patch",
                                   r"新 版本\还原 结果.asar")
        for code_page in LOCALES:
            with self.subTest(code_page=code_page):
                root = chinese_folder(self)
                (root / "旧 版本").mkdir()
                (root / "新 版本").mkdir()
                (root / "旧 版本" / "游戏 数据.asar").write_bytes(old_data)
                (root / "新 版本" / "游戏 数据.asar").write_bytes(new_data)

                console = self.run_on_console(PROGRAMS.deltaforge, "create", old, new, patch,
                                              cwd=root, code_page=code_page)

                def expected():  # the patch's size is known once the tool has ended
                    return "\n".join([
                        f"正在读取旧文件: {old}", f"正在读取新文件: {new}", "正在计算差异并生成补丁...",
                        f"正在将补丁写入: {patch}", "-" * 30, "补丁创建成功！",
                        f"  - 旧文件大小: {kilobytes(len(old_data))} KB",
                        f"  - 新文件大小: {kilobytes(len(new_data))} KB",
                        f"  - 补丁文件大小: {kilobytes((root / patch).stat().st_size)} KB", "-" * 30, ""])
                status, shown, rewritten = console.finish(expected)
                self.assertEqual(status, 0)
                self.assertEqual(shown, expected())
                # The percentage counted up on the line, which then ended as the plain text.
                percentages = [r for r in rewritten if re.fullmatch(r"正在计算差异并生成补丁\.\.\. \d+%", r)]
                self.assertTrue(percentages, rewritten)

                console = self.run_on_console(PROGRAMS.deltaforge, "apply", old, patch, output,
                                              cwd=root, code_page=code_page)
                expected = "\n".join([
                    f"正在读取旧文件: {old}", f"正在读取补丁文件: {patch}", "正在应用补丁...",
                    f"正在将还原后的新文件写入: {output}", "-" * 30, "补丁应用成功！",
                    f"  - 输出文件 '{output}' 已生成。", f"  - 输出文件大小: {kilobytes(len(new_data))} KB",
                    "-" * 30, ""])
                status, shown, _ = console.finish(expected)
                self.assertEqual(status, 0)
                self.assertEqual(shown, expected)
                self.assertEqual((root / "新 版本" / "还原 结果.asar").read_bytes(), new_data)


class InstallerOnConsole(ConsoleTestCase):
    @classmethod
    def setUpClass(cls):
        cls.sample = sample_archives(seed=17)
        cls.sample_patch = made_patch(PROGRAMS, *cls.sample)

    def app_folder(self, old, patch):
        folder = AppFolder(PROGRAMS, chinese_folder(self))
        folder.install_real_tool()
        folder.write(PATCH_FILE_NAME, patch)
        folder.write(TARGET, old)
        return folder

    def test_transcripts_on_both_code_pages_end_with_enter_and_the_status(self):
        cases = [("first_run", 0, lambda folder: None),
                 ("stop_tool_missing", 1, lambda folder: folder.remove(PROGRAMS.tool_name))]
        for code_page in LOCALES:
            for fixture, status, prepare in cases:
                with self.subTest(code_page=code_page, fixture=fixture):
                    folder = self.app_folder(self.sample[0], self.sample_patch)
                    prepare(folder)
                    console = self.run_on_console(PROGRAMS.quickmend, cwd=folder.root,
                                                  code_page=code_page)
                    console.wait_for_text(PROMPT)
                    # Keys echo only while a program reads the console: the installer is
                    # waiting at its prompt, and reads the console there.
                    console.type("ok")
                    console.wait_for_text(PROMPT + "ok")
                    self.assertIsNone(console.process.poll())
                    console.type("\r")
                    # The Enter ends the prompt's line on the screen.
                    expected = expected_transcript(PROGRAMS, fixture) + "ok\n"
                    got_status, shown, _ = console.finish(expected)
                    self.assertEqual(shown, expected)
                    self.assertEqual(got_status, status)

    # Not here: keys typed while the tool works in stage 3, dropped before the prompt reads.
    # Wine's console reads the terminal only once a program first asks it for input, so such
    # keys wait in the terminal, where no flush of the console's input reaches them, and the
    # prompt's read gets them. On a Windows console they are in its input buffer as soon as
    # they are typed. The flush is tested on Linux (tests/quickmend), where the terminal is
    # the console.


if __name__ == "__main__":
    PROGRAMS, unittest_argv = parse_programs()
    if not PROGRAMS.windows:
        sys.exit("console_e2e.py checks a Windows build; give --emulator")
    unittest.main(argv=unittest_argv)
