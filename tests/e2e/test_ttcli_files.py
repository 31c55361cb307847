#!/usr/bin/env python3
"""ttcli's channel files against the scripted peer: files, upload, download (to a path and to
standard output) and rmfile; refusals and failures that leave no partial file."""

import json
import os
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from cases import run_cases  # noqa: E402
from test_ttcli import TtcliTest  # noqa: E402


class TtcliFilesTest(unittest.TestCase):
    binary = ""
    # The fixture of ttcli's own tests, without their cases.
    environment = TtcliTest.environment
    ttcli = TtcliTest.ttcli
    assert_done = TtcliTest.assert_done

    def setUp(self):
        TtcliTest.setUp(self)
        self.folder = tempfile.TemporaryDirectory()
        self.addCleanup(self.folder.cleanup)

    def path(self, name):
        return os.path.join(self.folder.name, name)

    def test_upload_list_download_delete(self):
        data = bytes(range(256)) * 1000 + b"tail"
        with open(self.path("report.bin"), "wb") as file:
            file.write(data)
        self.assert_done(self.ttcli("upload", "/Lobby/", self.path("report.bin")))
        self.assert_done(self.ttcli("upload", "/Lobby/", self.path("report.bin"),
                                    "--name", "copy two.bin"))
        stored = {f["name"]: f for f in self.peer.files}
        self.assertEqual(stored["report.bin"]["data"], data)
        self.assertEqual(stored["copy two.bin"]["data"], data)
        self.assertEqual(stored["report.bin"]["owner"], "admin")

        result = self.ttcli("files", "/Lobby/")
        self.assert_done(result, None)
        self.assertEqual(result.stdout.splitlines(), [
            "ID  NAME          SIZE    OWNER  UPLOADED (UTC)",
            "1   report.bin    256004  admin  2026-12-17 21:51",
            "2   copy two.bin  256004  admin  2026-12-17 21:51",
        ])
        result = self.ttcli("--json", "files", "/Lobby/")
        self.assert_done(result, None)
        rows = [json.loads(line) for line in result.stdout.splitlines()]
        self.assertEqual(rows[1], {"fileid": 2, "filename": "copy two.bin", "filesize": 256004,
                                   "owner": "admin", "chanid": 2, "uploadtime": 1797544265})

        self.assert_done(self.ttcli("download", "/Lobby/", "report.bin", self.path("got.bin")))
        with open(self.path("got.bin"), "rb") as file:
            self.assertEqual(file.read(), data)
        self.peer.add_file("notes.txt", b"line one\nline two\n", chanid=2)
        self.assert_done(self.ttcli("download", "/Lobby/", "notes.txt", "-"),
                         "line one\nline two\n")

        self.assert_done(self.ttcli("rmfile", "/Lobby/", "report.bin"))
        self.assertEqual([f["name"] for f in self.peer.files], ["copy two.bin", "notes.txt"])
        self.assertEqual(sorted(os.listdir(self.folder.name)), ["got.bin", "report.bin"])

    def test_refusals_leave_no_file(self):
        self.peer.add_file("x.txt", b"xyz", chanid=2)
        cases = [
            # (words, exit status, what stderr says)
            (("download", "/Lobby/", "nope.txt", self.path("out")), 1, "File not found"),
            (("download", "/Lobby/", "../x.txt", self.path("out")), 2, "may not"),
            (("upload", "/Lobby/", self.path("missing")), 1, "No such file"),
            (("upload", "/Lobby/", self.path("in"), "--name", "a/b"), 2, "may not hold a /"),
            (("upload", "/Lobby/", self.path("in"), "--name", "x.txt"), 1, "File already exists"),
            (("rmfile", "/Lobby/", "nope.txt"), 1, "File not found"),
            (("files", "/Nowhere/"), 1, "no channel"),
        ]
        with open(self.path("in"), "wb") as file:
            file.write(b"abc")
        for words, status, says in cases:
            with self.subTest(words=words):
                result = self.ttcli(*words)
                self.assertEqual(result.returncode, status, result.stderr)
                self.assertIn(says, result.stderr)
                self.assertEqual(sorted(os.listdir(self.folder.name)), ["in"])
        self.assertEqual([f["name"] for f in self.peer.files], ["x.txt"])


if __name__ == "__main__":
    sys.exit(run_cases(TtcliFilesTest))
