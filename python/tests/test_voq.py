"""The voq module over the built library: entries, their bytes, context
managers and errors carrying the library's result and words.

Run with VOQ_LIBRARY set to the built libvoq.so and VOQ_BINARY to the
built voq program (which makes the archives)."""

import io
import os
import subprocess
import tempfile
import unittest

import voq


class VoqModule(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.TemporaryDirectory()
        self.addCleanup(self.dir.cleanup)
        self.files = {
            "A.TXT": b"alpha\n" * 50,
            "B.BIN": bytes(range(256)) * 20,
            "EMPTY.TXT": b"",
        }
        for name, data in self.files.items():
            with open(self.path(name), "wb") as f:
                f.write(data)

    def path(self, name):
        return os.path.join(self.dir.name, name)

    def make(self, archive, flags, *names):
        subprocess.run([os.environ["VOQ_BINARY"], flags, archive, *names],
                       cwd=self.dir.name, check=True, stdout=subprocess.DEVNULL)
        with open(self.path(archive), "rb") as f:
            return f.read()

    def test_entries_and_their_bytes_from_a_path_a_descriptor_and_a_stream(self):
        data = self.make("T.voq", "a", *sorted(self.files))
        sources = [
            ("path", lambda: voq.open(self.path("T.voq"))),
            ("descriptor", lambda: voq.open(os.open(self.path("T.voq"), os.O_RDONLY))),
            ("stream", lambda: voq.open(io.BytesIO(data))),
        ]
        for what, opener in sources:
            with self.subTest(what):
                with opener() as archive:
                    got = {entry.name: entry.read() for entry in archive}
                    self.assertEqual(archive.ending(), (voq.ENDED_MARKER, len(data) - 2))
                self.assertEqual(got, self.files)

    def test_password_as_typed_for_the_program(self):
        self.make("P.voq", "agSecret9", "A.TXT")
        with voq.open(self.path("P.voq"), password="Secret9") as archive:
            self.assertEqual([e.read() for e in archive], [self.files["A.TXT"]])
        with voq.open(self.path("P.voq")) as archive:
            entry = next(archive)
            with self.assertRaises(voq.Error) as caught:
                entry.read()
            self.assertIn(caught.exception.code, (voq.ERR_CRC, voq.ERR_DAMAGED, voq.ERR_LENGTH))
            # The same entry again, with the password.
            archive.set_password("secret9")
            self.assertEqual(entry.read(), self.files["A.TXT"])

    def test_errors_carry_the_code_and_the_message(self):
        with open(self.path("N.voq"), "wb") as f:
            f.write(b"no archive at all")
        with voq.open(self.path("N.voq")) as archive:
            with self.assertRaises(voq.Error) as caught:
                list(archive)
        self.assertEqual(caught.exception.code, voq.ERR_NOT_ARCHIVE)
        self.assertEqual(caught.exception.name, "VOQ_ERR_NOT_ARCHIVE")
        self.assertTrue(caught.exception.message)

        data = self.make("T.voq", "a", "A.TXT", "B.BIN")
        cut = data[: len(data) - 40]
        with voq.open(io.BytesIO(cut)) as archive:
            self.assertEqual(next(archive).read(), self.files["A.TXT"])
            second = next(archive)
            with self.assertRaises(voq.Error) as caught:
                second.read()
        self.assertEqual(caught.exception.code, voq.ERR_TRUNCATED)
        self.assertEqual(caught.exception.message, "Archive truncated in file B.BIN")
        self.assertEqual(caught.exception.data, self.files["B.BIN"][: len(caught.exception.data)])

    def test_an_entry_left_behind_cannot_be_read(self):
        self.make("T.voq", "a", "A.TXT", "B.BIN")
        with voq.open(self.path("T.voq")) as archive:
            first = next(archive)
            next(archive)
            with self.assertRaises(ValueError):
                first.read()

    def test_the_context_manager_closes(self):
        self.make("T.voq", "a", "A.TXT")
        with voq.open(self.path("T.voq")) as archive:
            entry = next(archive)
        with self.assertRaises(ValueError):
            next(archive)
        with self.assertRaises(ValueError):
            entry.read()

    def test_version(self):
        self.assertRegex(voq.library_version(), r"^\d+\.\d+\.\d+$")


if __name__ == "__main__":
    unittest.main()
