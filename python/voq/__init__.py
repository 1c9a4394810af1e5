"""Reading VOQ archives from Python, over the C library libvoq.

    import voq

    with voq.open("docs.voq", password="secret") as archive:
        for entry in archive:
            data = entry.read()          # bytes; raises voq.Error on damage
            print(entry.name, entry.length, len(data))

The library is looked up as $VOQ_LIBRARY when that is set (a path to
libvoq.so), else as libvoq.so.1 beside this package's installation prefix,
else by the system's search for "voq".  Standard library only.
"""

import ctypes
import ctypes.util
import os

__all__ = ["open", "Archive", "Entry", "Error", "library_version",
           "OK", "END", "ENDED_MARKER", "ENDED_NO_MARKER", "ENDED_TRAILING"]

OK = 0
END = 1
ENDED_MARKER = 0
ENDED_NO_MARKER = 1
ENDED_TRAILING = 2

# Result codes by name, as voq.h gives them.
RESULTS = {
    0: "VOQ_OK", 1: "VOQ_END", -1: "VOQ_ERR_ARGUMENT", -2: "VOQ_ERR_MEMORY",
    -3: "VOQ_ERR_READ", -4: "VOQ_ERR_WRITE", -5: "VOQ_ERR_NOT_ARCHIVE",
    -6: "VOQ_ERR_HEADER", -7: "VOQ_ERR_METHOD", -8: "VOQ_ERR_DAMAGED",
    -9: "VOQ_ERR_CRC", -10: "VOQ_ERR_SPACE", -11: "VOQ_ERR_LENGTH",
    -12: "VOQ_ERR_TRUNCATED",
}
for _code, _name in RESULTS.items():
    globals()[_name[4:]] = _code
    __all__.append(_name[4:])


class Error(Exception):
    """A result of the library other than success.

    code: the result code (a negative VOQ_ERR_* number); name: its name
    ("VOQ_ERR_CRC"); message: the library's words for the fault (the
    program's own, or the result's text); errno: the error number of a
    failed read or write, else 0; data: for a member that cannot be
    decoded whole, the bytes decoded before the fault (else None).
    """

    def __init__(self, code, message, errno=0, data=None):
        self.code = code
        self.name = RESULTS.get(code, str(code))
        self.message = message
        self.errno = errno
        self.data = data
        super().__init__("%s: %s" % (self.name, message))


class _Entry(ctypes.Structure):
    _fields_ = [
        ("name", ctypes.c_char * 13),
        ("method", ctypes.c_int),
        ("size", ctypes.c_int64),
        ("length", ctypes.c_int64),
        ("date", ctypes.c_uint16),
        ("time", ctypes.c_uint16),
        ("crc", ctypes.c_uint16),
        ("damaged_before", ctypes.c_int),
        ("offset", ctypes.c_int64),
        ("coded_offset", ctypes.c_int64),
        ("skipped_offset", ctypes.c_int64),
        ("skipped", ctypes.c_int64),
        ("reserved", ctypes.c_int64 * 6),
    ]


_READ = ctypes.CFUNCTYPE(ctypes.c_long, ctypes.c_void_p, ctypes.c_void_p, ctypes.c_size_t)
_WRITE = ctypes.CFUNCTYPE(ctypes.c_int, ctypes.c_void_p, ctypes.c_void_p, ctypes.c_size_t)

_library = None


def _find_library():
    given = os.environ.get("VOQ_LIBRARY")
    if given:
        return given
    here = os.path.dirname(os.path.abspath(__file__))
    # Installed: <prefix>/lib*/python3/.../voq, the library in <prefix>/lib*.
    for up in range(1, 6):
        base = here
        for _ in range(up):
            base = os.path.dirname(base)
        for libdir in ("lib", "lib64", os.path.join("lib", "x86_64-linux-gnu")):
            candidate = os.path.join(base, libdir, "libvoq.so.1")
            if os.path.exists(candidate):
                return candidate
    found = ctypes.util.find_library("voq")
    if found:
        return found
    raise OSError("libvoq not found: set VOQ_LIBRARY to the path of libvoq.so")


def _lib():
    global _library
    if _library is not None:
        return _library
    lib = ctypes.CDLL(_find_library())
    lib.voq_open_fd.argtypes = [ctypes.POINTER(ctypes.c_void_p), ctypes.c_int]
    lib.voq_open_read.argtypes = [ctypes.POINTER(ctypes.c_void_p), _READ, ctypes.c_void_p]
    lib.voq_set_password.argtypes = [ctypes.c_void_p, ctypes.c_char_p]
    lib.voq_next_entry_sized.argtypes = [ctypes.c_void_p, ctypes.POINTER(_Entry), ctypes.c_size_t]
    lib.voq_extract.argtypes = [ctypes.c_void_p, _WRITE, ctypes.c_void_p]
    lib.voq_extract_progress.argtypes = [ctypes.c_void_p, ctypes.POINTER(ctypes.c_int64),
                                         ctypes.POINTER(ctypes.c_int64)]
    lib.voq_archive_end.argtypes = [ctypes.c_void_p, ctypes.POINTER(ctypes.c_int64)]
    lib.voq_errno.argtypes = [ctypes.c_void_p]
    lib.voq_error_message.argtypes = [ctypes.c_void_p]
    lib.voq_error_message.restype = ctypes.c_char_p
    lib.voq_result_text.argtypes = [ctypes.c_int]
    lib.voq_result_text.restype = ctypes.c_char_p
    lib.voq_version.argtypes = []
    lib.voq_version.restype = ctypes.c_char_p
    lib.voq_close.argtypes = [ctypes.c_void_p]
    lib.voq_close.restype = None
    _library = lib
    return lib


def library_version():
    """The version of the libvoq in use, "MAJOR.MINOR.PATCH"."""
    return _lib().voq_version().decode()


class Entry:
    """One entry of an archive, as its header tells it.

    name (str, the stored bytes decoded as Latin-1), raw_name (bytes),
    method, size, length, date, time (DOS words), crc, damaged_before,
    offset, coded_offset, skipped_offset, skipped.  read() decodes it; it
    can be read again until the archive moves on to the next entry.
    """

    def __init__(self, archive, record):
        self._archive = archive
        self._serial = archive._serial
        self.raw_name = record.name
        self.name = record.name.decode("latin-1")
        for field in ("method", "size", "length", "date", "time", "crc", "damaged_before",
                      "offset", "coded_offset", "skipped_offset", "skipped"):
            setattr(self, field, getattr(record, field))

    def read(self):
        """The entry's decoded bytes.  Raises Error when they are not whole
        (the bytes decoded before a fault are in the exception's data)."""
        return self._archive._read(self)

    def __repr__(self):
        return "voq.Entry(%r, method=%d, length=%d)" % (self.name, self.method, self.length)


class Archive:
    """An archive read front to back: iterate over it for its entries.

    Opened from a path, a file descriptor (stays the caller's) or a binary
    file object with a read method.  Use it as a context manager, or call
    close().
    """

    def __init__(self, source, password=None):
        self._lib = _lib()
        self._handle = ctypes.c_void_p()
        self._file = None
        self._reader = None
        self._serial = 0
        self._ended = False
        if isinstance(source, (str, bytes, os.PathLike)):
            self._file = builtins_open(source, "rb")
            result = self._lib.voq_open_fd(ctypes.byref(self._handle), self._file.fileno())
        elif isinstance(source, int):
            result = self._lib.voq_open_fd(ctypes.byref(self._handle), source)
        elif hasattr(source, "readinto") or hasattr(source, "read"):
            self._reader = _READ(self._make_reader(source))
            result = self._lib.voq_open_read(ctypes.byref(self._handle), self._reader, None)
        else:
            raise TypeError("a path, a file descriptor or a binary file object")
        if result != OK:
            self._close_file()
            raise Error(result, self._lib.voq_result_text(result).decode())
        if password is not None:
            self.set_password(password)

    @staticmethod
    def _make_reader(stream):
        def read(_context, buffer, size):
            try:
                data = stream.read(size)
            except OSError:
                return -1
            if not data:
                return 0
            data = bytes(data[:size])
            ctypes.memmove(buffer, data, len(data))
            return len(data)
        return read

    def _check(self, result):
        if result < 0:
            message = (self._lib.voq_error_message(self._handle) or b"").decode("latin-1")
            if not message:
                message = self._lib.voq_result_text(result).decode()
            raise Error(result, message, self._lib.voq_errno(self._handle))
        return result

    def set_password(self, password):
        """The password for the entries read from now on (upper-cased, as
        the program's G switch takes it); None for none."""
        if isinstance(password, str):
            password = password.encode("latin-1")
        self._check(self._lib.voq_set_password(self._handle, password))

    def __iter__(self):
        return self

    def __next__(self):
        if not self._handle:
            raise ValueError("the archive is closed")
        record = _Entry()
        result = self._lib.voq_next_entry_sized(self._handle, ctypes.byref(record), ctypes.sizeof(record))
        self._serial += 1
        if result == END:
            self._ended = True
            raise StopIteration
        self._check(result)
        return Entry(self, record)

    def _read(self, entry):
        if entry._serial != self._serial or not self._handle:
            raise ValueError("the archive has moved past entry %s" % entry.name)
        chunks = []

        def write(_context, data, size):
            chunks.append(ctypes.string_at(data, size))
            return 0

        callback = _WRITE(write)
        result = self._lib.voq_extract(self._handle, callback, None)
        data = b"".join(chunks)
        if result < 0:
            message = (self._lib.voq_error_message(self._handle) or b"").decode("latin-1")
            if not message:
                message = self._lib.voq_result_text(result).decode()
            raise Error(result, message, self._lib.voq_errno(self._handle), data)
        return data

    def ending(self):
        """After the last entry: (how the archive ended, offset), how being
        ENDED_MARKER, ENDED_NO_MARKER or ENDED_TRAILING."""
        offset = ctypes.c_int64()
        result = self._lib.voq_archive_end(self._handle, ctypes.byref(offset))
        self._check(result)
        return result, offset.value

    def _close_file(self):
        if self._file is not None:
            self._file.close()
            self._file = None

    def close(self):
        if self._handle:
            self._lib.voq_close(self._handle)
            self._handle = ctypes.c_void_p()
        self._close_file()

    def __enter__(self):
        return self

    def __exit__(self, *exception):
        self.close()
        return False

    def __del__(self):
        try:
            self.close()
        except Exception:
            pass


import builtins as _builtins  # noqa: E402

builtins_open = _builtins.open


def open(source, password=None):  # noqa: A001 - the module's own open
    """Opens an archive (a path, a file descriptor or a binary file
    object) for reading; use it with "with"."""
    return Archive(source, password)
