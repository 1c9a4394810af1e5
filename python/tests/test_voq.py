"""Tests of the voq Python module. The archives are made by the voq
program named in VOQ_BINARY; the module loads the library named in
VOQ_LIBRARY (see tests/CMakeLists.txt)."""

import datetime
import errno
import io
import os
import random
import subprocess
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))

import voq  # noqa: E402

BINARY = os.environ.get("VOQ_BINARY")
STAMP = datetime.datetime(2001, 2, 3, 4, 5, 6)


def crc16(data):
    crc = 0
    for byte in data:
        crc ^= byte
        for _ in range(8):
            crc = (crc >> 1) ^ 0xA001 if crc & 1 else crc >> 1
    return crc


def first_difference(a, b):
    for i, (x, y) in enumerate(zip(a, b)):
        if x != y:
            return i
    return min(len(a), len(b))


def sample_files():
    """Contents that the program stores, packs, squeezes and crunches."""
    rng = random.Random(1)
    return {
        "CR.TXT": b"the quick brown fox jumps " * 100,
        "PK.TXT": b"x" * 50 + bytes(range(256)),
        "SQ.TXT": bytes(rng.choice(b"aaaaaaaabbbbccd") for _ in range(3000)),
        "TINY.TXT": b"abc",
        "RAND.BIN": bytes(rng.randrange(256) for _ in range(5000)),
    }


class Chunked:
    """A file-like object whose read gives fewer bytes than asked, in a
    cycle of odd sizes."""

    def __init__(self, data, sizes=(1, 7, 13, 255, 4099)):
        self.data, self.sizes, self.at, self.calls = data, sizes, 0, 0

    def read(self, size):
        count = min(size, self.sizes[self.calls % len(self.sizes)])
        self.calls += 1
        chunk = self.data[self.at:self.at + count]
        self.at += len(chunk)
        return chunk


class Faulty:
    """A reader that does a given wrong thing once `after` bytes are read,
    and then gives the end of the file."""

    def __init__(self, data, after, fault):
        self.data, self.after, self.fault, self.at = data, after, fault, 0
        self.faulted = False

    def read(self, size):
        if self.at >= self.after:
            if self.faulted:
                return b""
            self.faulted = True
            return self.fault(size)
        chunk = self.data[self.at:self.at + min(size, self.after - self.at)]
        self.at += len(chunk)
        return chunk


def raise_(exc):
    raise exc


@unittest.skipUnless(BINARY, "VOQ_BINARY names no voq program to make archives with")
class ArchiveTest(unittest.TestCase):
    def setUp(self):
        self._dir = tempfile.TemporaryDirectory()
        self.dir = self._dir.name
        self.addCleanup(self._dir.cleanup)
        self.files = sample_files()
        stamp = STAMP.timestamp()
        for name, data in self.files.items():
            path = os.path.join(self.dir, name)
            with open(path, "wb") as f:
                f.write(data)
            os.utime(path, (stamp, stamp))

    def make(self, command, archive, names=None):
        names = sorted(self.files) if names is None else names
        run = subprocess.run([BINARY, command, archive] + names, cwd=self.dir,
                             stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        self.assertEqual(run.returncode, 0, run.stderr.decode(errors="replace"))
        return os.path.join(self.dir, archive)

    def assertSameBytes(self, got, want, what):
        if got != want:
            at = first_difference(got, want)
            self.fail("%s: %d bytes, expected %d; first difference at %d: %r, expected %r"
                      % (what, len(got), len(want), at, got[at:at + 8], want[at:at + 8]))

    def entries(self, source, password=None):
        """(name, method, size, length, date, time, crc, damaged_before, bytes)
        of every entry."""
        with voq.open(source, password) as archive:
            return [(e.name, e.method, e.size, e.length, e.date, e.time, e.crc,
                     e.damaged_before, e.read()) for e in archive]

    def test_every_method_round_trips(self):
        methods = set()
        for command in ("a", "as", "aq"):
            with self.subTest(command=command):
                path = self.make(command, command + ".voq")
                with voq.open(path) as archive:
                    seen = []
                    for entry in archive:
                        name = entry.name.decode()
                        seen.append(name)
                        methods.add(entry.method_name)
                        data = entry.read()
                        self.assertSameBytes(data, self.files[name], name)
                        self.assertEqual(entry.length, len(data))
                        self.assertEqual(entry.crc, crc16(data))
                        self.assertEqual(entry.printable_name, name)
                        self.assertEqual(entry.datetime, STAMP)
                        self.assertFalse(entry.damaged_before)
                        if entry.method == voq.METHOD_STORED:
                            self.assertEqual(entry.size, entry.length)
                    self.assertEqual(seen, sorted(self.files))
        self.assertEqual(methods, {"stored", "packed", "squeezed", "crunched", "squashed"})

    def test_extract_to_writes_the_bytes_through_short_writes(self):
        class Short(io.RawIOBase):
            def __init__(self):
                self.got = bytearray()

            def writable(self):
                return True

            def write(self, b):
                self.got += bytes(b[:5])
                return min(5, len(b))

        path = self.make("a", "a.voq")
        with voq.open(path) as archive:
            for entry in archive:
                out = Short()
                entry.extract_to(out)
                self.assertSameBytes(bytes(out.got), self.files[entry.name.decode()],
                                     entry.printable_name)

    def test_password(self):
        path = self.make("agSECRET", "g.voq")
        # The library upper-cases a password as the program does.
        for password in ("SECRET", b"SECRET", "secret"):
            got = {e[0].decode(): e[8] for e in self.entries(path, password)}
            self.assertEqual(got, self.files)
        with voq.open(path, "WRONG") as archive:
            for entry in archive:
                try:
                    data = entry.read()
                except (voq.CRCError, voq.DamagedError, voq.LengthError) as error:
                    self.assertIn(error.code, (voq.ERR_CRC, voq.ERR_DAMAGED, voq.ERR_LENGTH))
                    continue
                self.assertNotEqual(data, self.files[entry.name.decode()], entry.printable_name)

    def test_damaged_member_raises_and_reading_goes_on(self):
        for command in ("as", "a"):
            with self.subTest(command=command):
                path = self.make(command, command + ".voq", ["CR.TXT", "RAND.BIN", "TINY.TXT"])
                with open(path, "rb") as f:
                    data = bytearray(f.read())
                # RAND.BIN does not compress: its bytes stand in the archive as they are.
                at = data.find(self.files["RAND.BIN"][:64]) + 1000
                self.assertGreater(at, 1000)
                for i in range(at, at + 4):
                    data[i] ^= 0x5A
                with open(path, "wb") as f:
                    f.write(data)
                with voq.open(path) as archive:
                    results = {}
                    for entry in archive:
                        try:
                            results[entry.name] = entry.read()
                        except voq.Error as error:
                            self.assertIsInstance(error, (voq.CRCError, voq.DamagedError))
                            self.assertIn(error.code, (voq.ERR_CRC, voq.ERR_DAMAGED))
                            self.assertTrue(error.message)
                            results[entry.name] = error
                self.assertEqual(sorted(results), [b"CR.TXT", b"RAND.BIN", b"TINY.TXT"])
                self.assertIsInstance(results[b"RAND.BIN"], voq.Error)
                self.assertEqual(results[b"CR.TXT"], self.files["CR.TXT"])
                self.assertEqual(results[b"TINY.TXT"], self.files["TINY.TXT"])

    def test_entries_tell_where_they_lie(self):
        path = self.make("a", "where.voq")
        with open(path, "rb") as f:
            whole = f.read()
        with voq.open(path) as archive:
            at = 0
            for entry in archive:
                self.assertEqual(entry.offset, at, entry.printable_name)
                self.assertEqual(whole[entry.offset], 0x1A)
                self.assertEqual(entry.coded_offset, entry.offset + 29)
                self.assertEqual(entry.skipped, 0)
                at = entry.coded_offset + entry.size
        # Damage before the second entry: the bytes skipped are counted.
        entries = []
        with voq.open(path) as archive:
            for entry in archive:
                entries.append(entry.coded_offset + entry.size)
        cut = entries[0]
        damaged = whole[:cut] + b"XYZW" + whole[cut:]
        with voq.open(io.BytesIO(damaged)) as archive:
            listed = list(archive)
        self.assertEqual(listed[1].skipped, 4)
        self.assertEqual(listed[1].skipped_offset, cut)
        self.assertEqual(listed[1].offset, cut + 4)

    def test_not_an_archive(self):
        path = os.path.join(self.dir, "CR.TXT")
        with open(path, "rb") as f:
            data = f.read()
        for source in (path, io.BytesIO(data), Chunked(data)):
            with self.subTest(source=type(source).__name__):
                with voq.open(source) as archive:
                    with self.assertRaises(voq.NotArchiveError) as caught:
                        list(archive)
                self.assertEqual(caught.exception.code, voq.ERR_NOT_ARCHIVE)
                self.assertIsInstance(caught.exception, voq.Error)
                self.assertTrue(caught.exception.message)

    def test_file_objects_and_descriptors_read_as_paths_do(self):
        path = self.make("a", "a.voq")
        want = self.entries(path)
        self.assertEqual(len(want), len(self.files))
        with open(path, "rb") as f:
            data = f.read()
        for sizes in ((1,), (1, 7, 13, 255, 4099), (3, 65536)):
            with self.subTest(sizes=sizes):
                reader = Chunked(data, sizes)
                self.assertEqual(self.entries(reader), want)
                self.assertEqual(reader.at, len(data))
        fd = os.open(path, os.O_RDONLY)
        try:
            self.assertEqual(self.entries(fd), want)
            os.fstat(fd)  # still open: the descriptor stays the caller's
        finally:
            os.close(fd)

    def test_reader_faults_are_read_errors(self):
        path = self.make("a", "a.voq")
        with open(path, "rb") as f:
            data = f.read()
        faults = [
            ("raises", lambda size: raise_(OSError(5, "disk gone")), OSError),
            ("gives more than asked", lambda size: b"\x1a" * (size + 1), ValueError),
            ("gives text", lambda size: "text", TypeError),
            ("gives None", lambda size: None, TypeError),
        ]
        for after in (0, 100, len(data) // 2):
            for what, fault, cause in faults:
                with self.subTest(fault=what, after=after):
                    with voq.open(Faulty(data, after, fault)) as archive:
                        with self.assertRaises(voq.ReadError) as caught:
                            for entry in archive:
                                entry.read()
                    self.assertEqual(caught.exception.code, voq.ERR_READ)
                    self.assertEqual(caught.exception.errno, errno.EIO)
                    self.assertIsInstance(caught.exception.__cause__, cause)

    def test_interrupt_in_the_reader_goes_through(self):
        path = self.make("a", "a.voq")
        with open(path, "rb") as f:
            data = f.read()
        with voq.open(Faulty(data, 10, lambda size: raise_(KeyboardInterrupt()))) as archive:
            with self.assertRaises(KeyboardInterrupt):
                list(archive)

    def test_writer_fault_is_a_write_error(self):
        class Full:
            def write(self, b):
                raise OSError(28, "No space left on device")

        path = self.make("a", "a.voq", ["CR.TXT"])
        with voq.open(path) as archive:
            entry = next(iter(archive))
            with self.assertRaises(voq.WriteError) as caught:
                entry.extract_to(Full())
        self.assertEqual(caught.exception.code, voq.ERR_WRITE)
        self.assertEqual(caught.exception.errno, 28)
        self.assertIsInstance(caught.exception.__cause__, OSError)

    def test_an_entry_decodes_only_while_current(self):
        path = self.make("as", "s.voq", ["CR.TXT", "TINY.TXT"])
        with voq.open(path) as archive:
            entries = iter(archive)
            first = next(entries)
            second = next(entries)
            with self.assertRaises(voq.ArgumentError) as caught:
                first.read()
            self.assertEqual(caught.exception.code, voq.ERR_ARGUMENT)
            self.assertEqual(second.read(), self.files["TINY.TXT"])

    def test_context_manager_closes(self):
        path = self.make("a", "a.voq")
        fds = len(os.listdir("/proc/self/fd")) if os.path.isdir("/proc/self/fd") else None
        with voq.open(path) as archive:
            self.assertFalse(archive.closed)
            next(iter(archive))
        self.assertTrue(archive.closed)
        if fds is not None:
            self.assertEqual(len(os.listdir("/proc/self/fd")), fds)
        with self.assertRaises(ValueError):
            list(archive)
        archive.close()  # a second close does nothing
        with self.assertRaises(ValueError):
            with voq.open(path) as archive:
                raise ValueError("out of the block")
        self.assertTrue(archive.closed)

    def test_unprintable_names(self):
        path = self.make("as", "s.voq", ["TINY.TXT"])
        with open(path, "rb") as f:
            data = f.read()
        self.assertEqual(data[2:10], b"TINY.TXT")
        data = data[:2] + b"T\x01\\Y\xe9TXT" + data[10:]
        with voq.open(io.BytesIO(data)) as archive:
            (entry,) = list(archive)
            self.assertEqual(entry.name, b"T\x01\\Y\xe9TXT")
            self.assertEqual(entry.printable_name, "T\\x01\\x5cY\\xe9TXT")

    def test_bad_sources(self):
        for source in (None, 1.5, True):
            with self.subTest(source=source):
                with self.assertRaises(TypeError):
                    voq.open(source)
        with self.assertRaises(FileNotFoundError):
            voq.open(os.path.join(self.dir, "missing.voq"))


    def test_readme_example_runs(self):
        readme = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "README.md")
        with open(readme, encoding="utf-8") as f:
            text = f.read()
        part = text.split("#### From Python", 1)[1]
        code = part.split("```python\n", 1)[1].split("```", 1)[0]
        path = self.make("as", "backup.voq", ["RAND.BIN", "TINY.TXT"])
        with open(path, "r+b") as f:
            data = f.read()
            at = data.find(self.files["RAND.BIN"][:64]) + 100
            f.seek(at)
            f.write(bytes([data[at] ^ 1]))
        package = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..")
        env = dict(os.environ, PYTHONPATH=package, PYTHONDONTWRITEBYTECODE="1")
        run = subprocess.run([sys.executable, "-c", code], cwd=self.dir, env=env,
                             stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        self.assertEqual(run.returncode, 0, run.stderr.decode(errors="replace"))
        stderr = run.stderr.decode()
        if hasattr(voq._lib, "voq_error_message"):
            # The library's own words for the fault: one line about the entry.
            self.assertRegex(stderr, r"\ARAND\.BIN damaged: [^\n]+\n\Z")
        else:
            self.assertEqual(stderr, "RAND.BIN damaged: %s\n" % voq._text(voq.ERR_CRC))
        self.assertEqual(run.stdout.decode(), "TINY.TXT stored 3 %s\n" % STAMP)


class ResultsTest(unittest.TestCase):
    def test_every_result_has_its_exception(self):
        table = [
            (voq.ERR_ARGUMENT, voq.ArgumentError), (voq.ERR_MEMORY, voq.OutOfMemoryError),
            (voq.ERR_READ, voq.ReadError), (voq.ERR_WRITE, voq.WriteError),
            (voq.ERR_NOT_ARCHIVE, voq.NotArchiveError), (voq.ERR_HEADER, voq.HeaderError),
            (voq.ERR_METHOD, voq.MethodError), (voq.ERR_DAMAGED, voq.DamagedError),
            (voq.ERR_CRC, voq.CRCError), (voq.ERR_SPACE, voq.SpaceError),
            (voq.ERR_LENGTH, voq.LengthError),
        ]
        self.assertEqual(sorted(code for code, _ in table), list(range(-11, 0)))
        for code, cls in table:
            with self.subTest(code=code):
                self.assertIs(voq._ERRORS[code], cls)
                self.assertTrue(issubclass(cls, voq.Error))
                self.assertNotEqual(voq._text(code), voq._text(voq.OK))


if __name__ == "__main__":
    unittest.main()
