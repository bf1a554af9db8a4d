"""End-to-end tests of the installer: the built quickmend, run in temporary application folders
holding the built deltaforge and a patch made by it.

Usage: test_quickmend.py --quickmend PATH --deltaforge PATH [--emulator "wine"] [unittest args]
"""
import os
import shutil
import signal
import subprocess
import sys
import time
import unittest
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))
from app_folder import (BACKUP, PATCH_FILE_NAME, PROMPT, RUN_LIMIT_SECONDS, TARGET,  # noqa: E402
                        expected_transcript, fingerprint, make_app_folder, made_patch, parse_programs,
                        sample_archives)

PROGRAMS = None  # set by the entry point below
OLD, NEW = sample_archives()
# The archive of another version of the application: the patch was not made from it.
OTHER = OLD[:1000] + b"X" + OLD[1001:]
STDIN_MODES = ("newline", "end")
BAD_PATCH = b"this is not a patch at all"
BAD_PATCH_ERROR = "应用补丁时发生未知错误: 补丁文件过短，不是有效的 BSDIFF40 补丁"
WRONG_OLD_FILE_ERROR = "应用补丁时发生未知错误: 此补丁是为该文件的另一个版本制作的，不适用于当前文件"
FOLDER = "folder"


def needs_posix_tool_scripts(test):
    """Stand-in tools are shell scripts; a Windows build cannot start them."""
    def wrapper(self, *args, **kwargs):
        if PROGRAMS.windows:
            self.skipTest("stand-in tools are shell scripts, which a Windows build cannot start")
        return test(self, *args, **kwargs)
    wrapper.__name__ = test.__name__
    wrapper.__doc__ = test.__doc__
    return wrapper


class InstallerTestCase(unittest.TestCase):
    maxDiff = None

    @classmethod
    def setUpClass(cls):
        # One real patch, made by the tool itself, shared by every folder.
        cls.patch = made_patch(PROGRAMS, OLD, NEW)

    def folder(self):
        return make_app_folder(self, PROGRAMS, OLD, self.patch)

    def assertRun(self, folder, fixture, status, stdin="newline", **values):
        """Runs the installer and compares its whole transcript and exit status."""
        got_status, transcript = folder.run_quickmend(stdin)
        self.assertEqual(transcript, expected_transcript(PROGRAMS, fixture, stdin, **values))
        self.assertEqual(got_status, status)
        return transcript

    def assertPatched(self, folder, backup_kept=True):
        expected = {"resources": "folder", TARGET: fingerprint(NEW), PATCH_FILE_NAME: fingerprint(self.patch)}
        if backup_kept:
            expected[BACKUP] = fingerprint(OLD)
        self.assertEqual(folder.files(), expected)

    def assertOriginal(self, folder):
        """After any failed run: the original archive under its own name, no backup."""
        self.assertEqual(folder.files(),
                         {"resources": "folder", TARGET: fingerprint(OLD),
                          PATCH_FILE_NAME: fingerprint(self.patch)})


class SuccessfulRuns(InstallerTestCase):
    def test_first_run_backs_up_and_patches_then_second_run_reuses_the_backup(self):
        for stdin in STDIN_MODES:
            with self.subTest(stdin=stdin):
                folder = self.folder()
                self.assertRun(folder, "first_run", 0, stdin)
                self.assertPatched(folder)
                self.assertRun(folder, "second_run", 0, stdin)
                self.assertPatched(folder)

    def test_second_run_rebuilds_a_damaged_target_from_the_backup(self):
        folder = self.folder()
        self.assertRun(folder, "first_run", 0)
        folder.write(TARGET, b"damaged")
        self.assertRun(folder, "second_run", 0)
        self.assertPatched(folder)

    def test_only_the_backup_left_is_patched_back_to_the_archive_name(self):
        # Not the doubled backup name: the backup is the source, app.asar the target.
        folder = self.folder()
        folder.path(TARGET).rename(folder.path(BACKUP))
        self.assertRun(folder, "only_backup_left", 0)
        self.assertPatched(folder)

    def test_waits_for_enter_while_input_stays_open(self):
        if PROGRAMS.windows:
            self.skipTest("the wait on an open pipe is the same POSIX-side code; checked on Linux")
        folder = self.folder()
        process = subprocess.Popen(PROGRAMS.command(PROGRAMS.quickmend), cwd=folder.root,
                                   stdin=subprocess.PIPE, stdout=subprocess.PIPE)
        self.addCleanup(process.stdout.close)
        self.addCleanup(process.kill)
        shown = b""
        while not shown.endswith(PROMPT.encode()):
            chunk = os.read(process.stdout.fileno(), 4096)
            self.assertTrue(chunk, "output ended before the prompt: " + shown.decode())
            shown += chunk
        time.sleep(0.3)
        self.assertIsNone(process.poll(), "the installer ended without waiting for Enter")
        process.stdin.write(b"\n")
        process.stdin.close()
        self.assertEqual(process.wait(RUN_LIMIT_SECONDS), 0)
        self.assertEqual(process.stdout.read(), b"")

    def test_an_enter_typed_before_the_prompt_does_not_answer_it(self):
        """On a terminal, keys typed while the tool works must not close the report unread."""
        if PROGRAMS.windows:
            self.skipTest("a pseudo-terminal is POSIX; the Windows console is flushed the same way")
        import pty
        import termios
        folder = self.folder()
        controller, terminal = pty.openpty()
        self.addCleanup(os.close, controller)
        attributes = termios.tcgetattr(terminal)
        attributes[3] &= ~termios.ECHO  # the keys typed ahead would otherwise show in the output
        termios.tcsetattr(terminal, termios.TCSANOW, attributes)
        # Typed before the installer even starts: waiting in the terminal's input queue.
        os.write(controller, b"\n\n")
        process = subprocess.Popen(PROGRAMS.command(PROGRAMS.quickmend), cwd=folder.root,
                                   stdin=terminal, stdout=terminal, stderr=terminal)
        os.close(terminal)
        self.addCleanup(process.kill)
        shown = b""
        while not shown.rstrip().endswith(PROMPT.encode().rstrip()):
            chunk = os.read(controller, 4096)
            self.assertTrue(chunk, "output ended before the prompt: " + shown.decode())
            shown += chunk
        time.sleep(0.5)
        self.assertIsNone(process.poll(), "an Enter typed before the prompt closed the installer")
        os.write(controller, b"\n")
        self.assertEqual(process.wait(RUN_LIMIT_SECONDS), 0)
        self.assertPatched(folder)

    def test_without_any_standard_input_the_prompt_ends_the_run_at_once(self):
        if PROGRAMS.windows:
            self.skipTest("closing descriptor 0 of an emulated program tests the emulator")
        folder = self.folder()
        self.assertRun(folder, "first_run", 0, stdin="absent")
        self.assertPatched(folder)

    @needs_posix_tool_scripts
    def test_tool_is_started_from_the_folder_with_the_documented_arguments(self):
        folder = self.folder()
        folder.install_real_tool("deltaforge-real")
        folder.install_script_tool('printf "%s\\n" "$@" > ../arguments\n'
                                   'exec "$(dirname "$0")/deltaforge-real" "$@"\n')
        # A decoy on the search path must never be the program that runs.
        decoys = folder.root.parent / (folder.root.name + "-path")
        decoys.mkdir()
        self.addCleanup(shutil.rmtree, decoys, ignore_errors=True)
        (decoys / PROGRAMS.tool_name).write_text("#!/bin/sh\necho decoy >&2\nexit 9\n")
        (decoys / PROGRAMS.tool_name).chmod(0o755)
        env = dict(os.environ, PATH=str(decoys) + os.pathsep + os.environ.get("PATH", ""))
        arguments_file = folder.root.parent / "arguments"
        self.addCleanup(lambda: arguments_file.unlink(missing_ok=True))

        status, transcript = folder.run_quickmend(env=env)
        self.assertEqual(transcript, expected_transcript(PROGRAMS, "first_run"))
        self.assertEqual(status, 0)
        self.assertEqual(arguments_file.read_text().splitlines(),
                         ["apply", "resources/app.asar.jp.old", PATCH_FILE_NAME, "resources/app.asar"])
        self.assertPatched(folder)

    @needs_posix_tool_scripts
    def test_a_tool_flooding_both_streams_does_not_block(self):
        # 4 MiB on standard error first, then on standard output: an installer that reads one
        # stream to its end before the other stalls on either order.
        folder = self.folder()
        folder.install_real_tool("deltaforge-real")
        folder.install_script_tool(
            "head -c 4194304 /dev/zero | tr '\\0' e >&2\n"
            "head -c 4194304 /dev/zero | tr '\\0' o\n"
            'exec "$(dirname "$0")/deltaforge-real" "$@"\n')
        self.assertRun(folder, "first_run", 0)
        self.assertPatched(folder)


class ToolFailures(InstallerTestCase):
    def bad_patch_error(self, folder):
        """What the real tool says about the bad patch, to be shown verbatim between the rules."""
        probe = folder.root / "probe"
        probe.mkdir()
        shutil.copy(folder.path(PATCH_FILE_NAME), probe / PATCH_FILE_NAME)
        (probe / "resources").mkdir()
        (probe / BACKUP).write_bytes(OLD)
        said = subprocess.run(PROGRAMS.command(PROGRAMS.deltaforge, "apply", BACKUP.replace("/", PROGRAMS.separator),
                                               PATCH_FILE_NAME, TARGET.replace("/", PROGRAMS.separator)),
                              cwd=probe, capture_output=True, timeout=RUN_LIMIT_SECONDS)
        shutil.rmtree(probe)
        self.assertEqual(said.returncode, 1)
        return said.stderr.decode("utf-8").strip()

    def test_tool_rejecting_the_patch_has_its_error_shown_and_the_original_restored(self):
        # With a backup already there, the archive found at the start stays as it was.
        for stdin in STDIN_MODES:
            for backup_present in (False, True):
                with self.subTest(stdin=stdin, backup_present=backup_present):
                    folder = self.folder()
                    folder.write(PATCH_FILE_NAME, BAD_PATCH)
                    if backup_present:
                        folder.write(BACKUP, OLD)
                        folder.write(TARGET, b"left by an earlier run")
                    tool_error = self.bad_patch_error(folder)
                    self.assertTrue(tool_error)
                    fixture = "tool_fails_backup_present" if backup_present else "tool_fails"
                    self.assertRun(folder, fixture, 1, stdin, tool_error=tool_error)
                    expected = {"resources": "folder", TARGET: fingerprint(OLD),
                                PATCH_FILE_NAME: fingerprint(BAD_PATCH)}
                    if backup_present:
                        expected.update({TARGET: fingerprint(b"left by an earlier run"), BACKUP: fingerprint(OLD)})
                    self.assertEqual(folder.files(), expected)

    def test_an_archive_of_another_version_is_refused_and_left_as_it_was(self):
        other = OLD[:1000] + b"X" + OLD[1001:]
        folder = self.folder()
        folder.write(TARGET, other)
        self.assertRun(folder, "tool_fails", 1, tool_error=(
            "应用补丁时发生未知错误: 此补丁是为该文件的另一个版本制作的，不适用于当前文件"))
        self.assertEqual(folder.files(), {"resources": "folder", TARGET: fingerprint(other),
                                          PATCH_FILE_NAME: fingerprint(self.patch)})

    @needs_posix_tool_scripts
    def test_tool_failing_silently_shows_an_empty_detail_block(self):
        folder = self.folder()
        folder.install_script_tool("echo 'progress only' \nexit 3\n")
        self.assertRun(folder, "tool_fails", 1, tool_error="")
        self.assertOriginal(folder)

    @needs_posix_tool_scripts
    def test_tool_killed_part_way_is_a_failure_and_the_next_run_succeeds(self):
        folder = self.folder()
        folder.install_script_tool('printf partial > "$4"\nkill -KILL $$\n')
        self.assertRun(folder, "tool_fails", 1, tool_error="")
        self.assertOriginal(folder)
        folder.install_real_tool()
        self.assertRun(folder, "first_run", 0)
        self.assertPatched(folder)

    @needs_posix_tool_scripts
    def test_a_tool_that_vanished_after_the_checks_is_reported_and_the_original_restored(self):
        # A dangling link passes the presence check (any entry counts) but cannot be started.
        folder = self.folder()
        folder.path(PROGRAMS.tool_name).unlink()
        folder.path(PROGRAMS.tool_name).symlink_to("gone")
        self.assertRun(folder, "tool_not_found", 1)
        self.assertOriginal(folder)
        # With a backup already there, this run moved nothing and puts nothing back.
        folder.write(BACKUP, OTHER)
        self.assertRun(folder, "tool_not_found_backup_present", 1)
        self.assertEqual(folder.files(), {"resources": "folder", TARGET: fingerprint(OLD), BACKUP: fingerprint(OTHER),
                                          PATCH_FILE_NAME: fingerprint(self.patch)})

    def test_a_tool_that_cannot_start_reaches_the_guard_after_the_original_is_restored(self):
        cases = {
            "not a program": lambda folder: folder.write(PROGRAMS.tool_name, b"just text\n", mode=0o644),
            "a folder": lambda folder: (folder.path(PROGRAMS.tool_name).unlink(),
                                        folder.path(PROGRAMS.tool_name).mkdir()),
        }
        for name, spoil in cases.items():
            with self.subTest(name):
                folder = self.folder()
                spoil(folder)
                status, transcript = folder.run_quickmend()
                description = transcript.split("发生了一个未预料到的严重错误！\n")[-1].split("\n")[0]
                self.assertIn(PROGRAMS.tool_name, description)
                self.assertEqual(transcript, expected_transcript(PROGRAMS, "tool_cannot_start",
                                                                 description=description))
                self.assertEqual(status, 1)
                self.assertOriginal(folder)


class StartingStatesByToolOutcome(InstallerTestCase):
    """Each state the folder may be in when the installer starts, by what the tool then does:
    the status, the whole transcript, and what both files hold afterwards. A failed run leaves
    every file that was there as it was, except that a backup this run made, or the only file
    found, goes back under the archive's name."""

    # state: (resources/app.asar, resources/app.asar.jp.old) at the start; None is absent
    STATES = {
        "first run": (OLD, None),
        "backup and patched archive": (NEW, OLD),
        "only the backup": (None, OLD),
        # The game updated since the last patch: the archive is the one this patch was made
        # from, the backup the original of an earlier version.
        "stale backup": (OLD, OTHER),
        "folder as backup": (OLD, FOLDER),
    }
    FOLDER_REFUSED = ("backup_refused", {"description": "'resources{sep}app.asar.jp.old' 是一个文件夹，不是文件"})
    # (state, tool outcome): (status, fixture, its values, app.asar and the backup afterwards)
    EXPECTED = {
        ("first run", "writes"): (0, "first_run", {}, NEW, OLD),
        ("first run", "fails"): (1, "tool_fails", {"tool_error": BAD_PATCH_ERROR}, OLD, None),
        ("first run", "exits 0, writes nothing"): (1, "archive_missing_after_success", {}, OLD, None),
        ("backup and patched archive", "writes"): (0, "second_run", {}, NEW, OLD),
        ("backup and patched archive", "fails"):
            (1, "tool_fails_backup_present", {"tool_error": BAD_PATCH_ERROR}, NEW, OLD),
        # A regular file is there under the archive's name, so the status is taken at its word.
        ("backup and patched archive", "exits 0, writes nothing"): (0, "second_run", {}, NEW, OLD),
        ("only the backup", "writes"): (0, "only_backup_left", {}, NEW, OLD),
        ("only the backup", "fails"): (1, "tool_fails_only_backup", {"tool_error": BAD_PATCH_ERROR}, OLD, None),
        ("only the backup", "exits 0, writes nothing"): (1, "archive_missing_only_backup", {}, OLD, None),
        # The tool refuses the stale backup, and the good archive must survive.
        ("stale backup", "writes"): (1, "tool_fails_backup_present", {"tool_error": WRONG_OLD_FILE_ERROR}, OLD, OTHER),
        ("stale backup", "fails"): (1, "tool_fails_backup_present", {"tool_error": BAD_PATCH_ERROR}, OLD, OTHER),
        # (A tool that exits 0 without writing here would be believed too, the archive being a
        # regular file; the check cannot tell it from one that wrote, so the cell is left out.)
        ("folder as backup", "writes"): (1, *FOLDER_REFUSED, OLD, FOLDER),
        ("folder as backup", "fails"): (1, *FOLDER_REFUSED, OLD, FOLDER),
        ("folder as backup", "exits 0, writes nothing"): (1, *FOLDER_REFUSED, OLD, FOLDER),
    }

    def prepare(self, state, outcome):
        folder = self.folder()
        archive, backup = self.STATES[state]
        folder.remove(TARGET)
        for relative, content in ((TARGET, archive), (BACKUP, backup)):
            if content is FOLDER:
                folder.path(relative).mkdir()
                folder.write(relative + "/inside", b"kept")
            elif content is not None:
                folder.write(relative, content)
        if outcome == "fails":
            folder.write(PATCH_FILE_NAME, BAD_PATCH)
        elif outcome == "exits 0, writes nothing":
            folder.install_silent_tool()
        return folder

    def test_every_starting_state_by_tool_outcome(self):
        if PROGRAMS.silent_tool is None:
            self.skipTest("needs --silent-tool")
        for (state, outcome), (status, fixture, values, archive, backup) in self.EXPECTED.items():
            with self.subTest(state=state, tool=outcome):
                folder = self.prepare(state, outcome)
                patch = folder.read(PATCH_FILE_NAME)
                values = {key: value.replace("{sep}", PROGRAMS.separator) for key, value in values.items()}
                self.assertRun(folder, fixture, status, **values)
                expected = {"resources": "folder", PATCH_FILE_NAME: fingerprint(patch)}
                for relative, content in ((TARGET, archive), (BACKUP, backup)):
                    if content is FOLDER:
                        expected.update({relative: "folder", relative + "/inside": fingerprint(b"kept")})
                    elif content is not None:
                        expected[relative] = fingerprint(content)
                self.assertEqual(folder.files(), expected)


class InterruptedInstaller(InstallerTestCase):
    @needs_posix_tool_scripts
    def test_installer_killed_while_the_tool_runs_leaves_a_state_the_next_run_mends(self):
        # Killed before the tool wrote anything (only the backup is left), or after it wrote
        # part of the target.
        for tool_wrote in ("", 'printf partial > "$4"\n'):
            with self.subTest(tool_wrote=bool(tool_wrote)):
                folder = self.folder()
                folder.install_script_tool(tool_wrote + "touch ../started\nexec sleep 600\n")
                started = folder.root.parent / "started"
                started.unlink(missing_ok=True)
                self.addCleanup(lambda: started.unlink(missing_ok=True))
                process = subprocess.Popen(PROGRAMS.command(PROGRAMS.quickmend), cwd=folder.root,
                                           stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                           start_new_session=True)
                deadline = time.monotonic() + RUN_LIMIT_SECONDS
                while not started.exists():
                    self.assertLess(time.monotonic(), deadline, "the tool never started")
                    self.assertIsNone(process.poll(), "the installer ended early")
                    time.sleep(0.05)
                os.killpg(process.pid, signal.SIGKILL)
                process.wait()
                self.assertEqual(folder.read(BACKUP), OLD)

                folder.install_real_tool()
                fixture = "second_run" if tool_wrote else "only_backup_left"
                self.assertRun(folder, fixture, 0)
                self.assertPatched(folder)


class StageOneStops(InstallerTestCase):
    def test_each_missing_piece_stops_the_run_and_changes_nothing(self):
        def resources_is_a_file(folder):
            folder.remove("resources")
            folder.write("resources", OLD)

        cases = {
            "stop_tool_missing": lambda folder: folder.remove(PROGRAMS.tool_name),
            "stop_patch_missing": lambda folder: folder.remove(PATCH_FILE_NAME),
            "stop_no_target_dir": lambda folder: folder.remove("resources"),
            "stop_no_target_file": lambda folder: folder.remove(TARGET),
        }
        cases["stop_no_target_dir (resources is a file)"] = resources_is_a_file
        for name, spoil in cases.items():
            for stdin in STDIN_MODES:
                with self.subTest(name, stdin=stdin):
                    folder = self.folder()
                    spoil(folder)
                    before = folder.files()
                    tool_before = folder.path(PROGRAMS.tool_name).exists()
                    self.assertRun(folder, name.split(" ")[0], 1, stdin)
                    self.assertEqual(folder.files(), before)
                    self.assertEqual(folder.path(PROGRAMS.tool_name).exists(), tool_before)


class RefusedMoves(InstallerTestCase):
    def refusing_folder(self):
        """A folder, a command prefix and a copy of the installer that run it as a user
        who can be refused changes (see refuse_changes)."""
        if PROGRAMS.windows:
            self.skipTest("a refused rename needs a second user or a file held open; "
                          "the emulator runs everything as one user")
        prefix = ()
        if os.geteuid() == 0:
            # root may rename anything: run the installer as an unprivileged user instead.
            if shutil.which("setpriv") is None:
                self.skipTest("running as root and setpriv is not available to drop privileges")
            prefix = ("setpriv", "--reuid=nobody", "--regid=nogroup", "--clear-groups")
        folder = self.folder()
        # The installer is copied into the folder, as users do, so the other user can run it.
        installer = folder.root / PROGRAMS.quickmend.name
        shutil.copy2(PROGRAMS.quickmend, installer)
        folder.root.chmod(0o755)
        return folder, prefix, installer

    def refuse_changes(self, folder):
        """Nothing in the folder's resources may be added, renamed or removed."""
        folder.path("resources").chmod(0o555)
        self.addCleanup(folder.path("resources").chmod, 0o755)

    def test_a_tool_that_cannot_start_and_a_backup_that_cannot_go_back_are_both_told(self):
        # Only the backup is left, so stage two moves nothing; the tool will not start, and
        # putting the backup back under the archive's name is refused.
        folder, prefix, installer = self.refusing_folder()
        folder.path(TARGET).rename(folder.path(BACKUP))
        folder.write(PROGRAMS.tool_name, b"just text\n", mode=0o644)
        self.refuse_changes(folder)
        status, transcript = folder.run_quickmend(program=installer, prefix=prefix)
        told = transcript.split("发生了一个未预料到的严重错误！\n")[-1].split("\n")
        self.assertIn(PROGRAMS.tool_name, told[0])
        self.assertIn("app.asar.jp.old", told[1])
        self.assertEqual(status, 1)
        self.assertEqual(folder.read(BACKUP), OLD)

    def test_a_refused_move_stops_stage_two_and_changes_nothing(self):
        folder, prefix, installer = self.refusing_folder()
        self.refuse_changes(folder)
        before = folder.files()

        status, transcript = folder.run_quickmend(program=installer, prefix=prefix)
        first_line = "错误: 备份文件时发生严重错误: "
        self.assertIn(first_line, transcript)
        description = transcript.split(first_line)[1].split("\n")[0]
        self.assertIn("resources/app.asar", description)
        self.assertEqual(transcript, expected_transcript(PROGRAMS, "backup_refused",
                                                         description=description))
        self.assertEqual(status, 1)
        self.assertEqual(folder.files(), before)


if __name__ == "__main__":
    PROGRAMS, unittest_argv = parse_programs()
    unittest.main(argv=unittest_argv, verbosity=2)
