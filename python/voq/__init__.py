"""Reading VOQ archives from Python, over the C library libvoq.

    import voq

    with voq.open("backup.voq") as archive:
        for entry in archive:
            print(entry.printable_name, entry.length, entry.datetime)
            data = entry.read()

voq.open takes a path, an open file descriptor (which stays the caller's)
or any object with a read(size) method. Every fault of the library is a
voq.Error (or one of its subclasses) carrying the library's result code in
.code and its text in .message. Only the standard library is used.

The library is looked for next to this package's installed place, then at
the path in the environment variable VOQ_LIBRARY, then by the system's
loader.
"""

import builtins
import ctypes
import ctypes.util
import datetime as _datetime
import errno as _errno
import os

__all__ = [
    "open", "Archive", "Entry", "Error", "library_version",
    "ArgumentError", "OutOfMemoryError", "ReadError", "WriteError",
    "NotArchiveError", "HeaderError", "MethodError", "DamagedError",
    "CRCError", "SpaceError", "LengthError", "TruncatedError", "WindowError",
]

# Result codes, as include/voq/voq.h numbers them.
OK = 0
END = 1
ERR_ARGUMENT = -1
ERR_MEMORY = -2
ERR_READ = -3
ERR_WRITE = -4
ERR_NOT_ARCHIVE = -5
ERR_HEADER = -6
ERR_METHOD = -7
ERR_DAMAGED = -8
ERR_CRC = -9
ERR_SPACE = -10
ERR_LENGTH = -11
ERR_TRUNCATED = -12
ERR_WINDOW = -13

# Methods as an entry reports them.
METHOD_STORED = 2
METHOD_PACKED = 3
METHOD_SQUEEZED = 4
METHOD_CRUNCHED = 8
METHOD_SQUASHED = 9

_METHOD_NAMES = {
    METHOD_STORED: "stored", 5: "crunched", 6: "crunched", 7: "crunched",
    METHOD_PACKED: "packed", METHOD_SQUEEZED: "squeezed",
    METHOD_CRUNCHED: "crunched", METHOD_SQUASHED: "squashed",
}


class _Entry(ctypes.Structure):
    """struct voq_entry: the only copy of its layout in this module."""

    _fields_ = [
        ("name", ctypes.c_char * 13),
        ("method", ctypes.c_int),
        ("size", ctypes.c_int64),
        ("length", ctypes.c_int64),
        ("date", ctypes.c_uint16),
        ("time", ctypes.c_uint16),
        ("crc", ctypes.c_uint16),
        ("damaged_before", ctypes.c_int),
        # Since 1.1 (filled only by voq_next_entry_sized).
        ("offset", ctypes.c_int64),
        ("coded_offset", ctypes.c_int64),
        ("skipped_offset", ctypes.c_int64),
        ("skipped", ctypes.c_int64),
        ("reserved", ctypes.c_int64 * 6),
    ]


_READ_FUNCTION = ctypes.CFUNCTYPE(ctypes.c_long, ctypes.c_void_p, ctypes.c_void_p,
                                  ctypes.c_size_t, use_errno=True)
_WRITE_FUNCTION = ctypes.CFUNCTYPE(ctypes.c_int, ctypes.c_void_p, ctypes.c_void_p,
                                   ctypes.c_size_t, use_errno=True)


class Error(Exception):
    """A fault reported by the library: .code is its result code, .message
    its text. .data holds the bytes decoded before the fault, when the
    fault came from Entry.read or Archive.read (otherwise None)."""

    def __init__(self, code, message, data=None):
        super().__init__(message)
        self.code = code
        self.message = message
        self.data = data

    def __str__(self):
        return "%s (result %d)" % (self.message, self.code)


class ArgumentError(Error):
    """An entry that is no longer current, or an argument the library refused."""


class OutOfMemoryError(Error):
    """The library could not have memory."""


class ReadError(Error):
    """The archive could not be read; .errno is the error number."""


class WriteError(Error):
    """The decoded bytes could not be written; .errno is the error number."""


class NotArchiveError(Error):
    """No entry header at all."""


class HeaderError(Error):
    """A header cut short or impossible: the archive cannot be read on."""


class MethodError(Error):
    """An entry of a method this library does not decode."""


class DamagedError(Error):
    """A member that cannot be decoded."""


class CRCError(Error):
    """A member decoded to bytes whose CRC differs from its header's."""


class SpaceError(Error):
    """A buffer too small for the decoded bytes."""


class LengthError(Error):
    """The CRC holds, but the count of bytes differs from the header's length."""


class TruncatedError(Error):
    """The archive ends inside the member's coded bytes."""


class WindowError(Error):
    """Reading a stream, recovery would have to look back further than the
    library's window: reading cannot go on."""


_ERRORS = {
    ERR_ARGUMENT: ArgumentError, ERR_MEMORY: OutOfMemoryError,
    ERR_READ: ReadError, ERR_WRITE: WriteError,
    ERR_NOT_ARCHIVE: NotArchiveError, ERR_HEADER: HeaderError,
    ERR_METHOD: MethodError, ERR_DAMAGED: DamagedError, ERR_CRC: CRCError,
    ERR_SPACE: SpaceError, ERR_LENGTH: LengthError,
    ERR_TRUNCATED: TruncatedError, ERR_WINDOW: WindowError,
}


def _library_candidates():
    here = os.path.dirname(os.path.abspath(__file__))
    try:
        from . import _installed  # written by the install step
        libdir = os.path.normpath(os.path.join(here, _installed.LIBRARY_DIRECTORY))
        yield os.path.join(libdir, "libvoq.so.1")
        yield os.path.join(libdir, "libvoq.so")
    except ImportError:
        pass
    path = os.environ.get("VOQ_LIBRARY")
    if path:
        yield path
    yield "libvoq.so.1"
    found = ctypes.util.find_library("voq")
    if found:
        yield found


def _load():
    tried = []
    for candidate in _library_candidates():
        if os.sep in candidate and not os.path.exists(candidate):
            tried.append(candidate)
            continue
        try:
            return ctypes.CDLL(candidate)
        except OSError as exc:
            tried.append("%s (%s)" % (candidate, exc))
    raise ImportError("libvoq cannot be loaded; tried: " + "; ".join(tried))


def _declare(lib):
    handle = ctypes.c_void_p
    lib.voq_open_fd.argtypes = [ctypes.POINTER(handle), ctypes.c_int]
    lib.voq_open_read.argtypes = [ctypes.POINTER(handle), _READ_FUNCTION, ctypes.c_void_p]
    lib.voq_set_password.argtypes = [handle, ctypes.c_char_p]
    lib.voq_next_entry.argtypes = [handle, ctypes.POINTER(_Entry)]
    lib.voq_extract.argtypes = [handle, _WRITE_FUNCTION, ctypes.c_void_p]
    lib.voq_errno.argtypes = [handle]
    lib.voq_result_text.argtypes = [ctypes.c_int]
    lib.voq_result_text.restype = ctypes.c_char_p
    lib.voq_close.argtypes = [handle]
    lib.voq_close.restype = None
    for name in ("voq_open_fd", "voq_open_read", "voq_set_password",
                 "voq_next_entry", "voq_extract", "voq_errno"):
        getattr(lib, name).restype = ctypes.c_int
    # Newer libraries say more: where entries lie, a message per handle
    # and their version.
    if hasattr(lib, "voq_next_entry_sized"):
        lib.voq_next_entry_sized.argtypes = [handle, ctypes.POINTER(_Entry), ctypes.c_size_t]
        lib.voq_next_entry_sized.restype = ctypes.c_int
    if hasattr(lib, "voq_error_message"):
        lib.voq_error_message.argtypes = [handle]
        lib.voq_error_message.restype = ctypes.c_char_p
    if hasattr(lib, "voq_version"):
        lib.voq_version.argtypes = []
        lib.voq_version.restype = ctypes.c_char_p
    return lib


_lib = _declare(_load())


def library_version():
    """The loaded library's version as it states it, or None when it is
    too old to state one."""
    if not hasattr(_lib, "voq_version"):
        return None
    text = _lib.voq_version()
    return text.decode("ascii", "replace") if text is not None else None


def _text(code):
    text = _lib.voq_result_text(code)
    return text.decode("utf-8", "replace") if text else "result %d" % code


def _printable(raw):
    return "".join(chr(b) if 0x20 <= b < 0x7F and b != 0x5C else "\\x%02x" % b
                   for b in raw)


class Entry:
    """One entry's header. name is the stored bytes; printable_name shows
    them with every byte outside printable ASCII (and the backslash) as
    \\xNN. date and time are the DOS words; datetime is them decoded (None
    when they are no valid date)."""

    __slots__ = ("_archive", "_serial", "name", "printable_name", "method",
                 "size", "length", "date", "time", "crc", "damaged_before",
                 "offset", "coded_offset", "skipped_offset", "skipped")

    def __init__(self, archive, serial, raw):
        self._archive = archive
        self._serial = serial
        self.name = bytes(raw.name)
        self.printable_name = _printable(self.name)
        self.method = raw.method
        self.size = raw.size
        self.length = raw.length
        self.date = raw.date
        self.time = raw.time
        self.crc = raw.crc
        self.damaged_before = bool(raw.damaged_before)
        # Where the entry lies, and the damaged bytes skipped right before
        # it (None from a library too old to tell).
        sized = hasattr(_lib, "voq_next_entry_sized")
        self.offset = raw.offset if sized else None
        self.coded_offset = raw.coded_offset if sized else None
        self.skipped_offset = raw.skipped_offset if sized else None
        self.skipped = raw.skipped if sized else None

    @property
    def method_name(self):
        return _METHOD_NAMES.get(self.method, "method %d" % self.method)

    @property
    def datetime(self):
        try:
            return _datetime.datetime(
                1980 + (self.date >> 9), (self.date >> 5) & 15, self.date & 31,
                self.time >> 11, (self.time >> 5) & 63, (self.time & 31) * 2)
        except ValueError:
            return None

    def read(self):
        """The entry's decoded bytes (see Archive.read)."""
        return self._archive.read(self)

    def extract_to(self, fileobj):
        """Writes the entry's decoded bytes to fileobj (see Archive.extract_to)."""
        self._archive.extract_to(self, fileobj)

    def __repr__(self):
        return "<voq.Entry %s %s %d bytes>" % (self.printable_name, self.method_name,
                                              self.length)


class Archive:
    """An archive read front to back. Iterating gives its entries in turn;
    an entry can be decoded only while it is the current one, that is
    before the iteration moves on. Use it as a context manager or call
    close()."""

    def __init__(self, source, password=None):
        self._handle = ctypes.c_void_p()
        self._file = None          # a file this object opened and closes
        self._reader = None        # the read callback, kept alive
        self._pending = None       # an exception raised in a callback
        self._serial = 0
        self._iterating = False
        if isinstance(source, int) and not isinstance(source, bool):
            self._check(_lib.voq_open_fd(ctypes.byref(self._handle), source))
        elif isinstance(source, (str, bytes, os.PathLike)):
            self._file = builtins.open(source, "rb")
            try:
                self._check(_lib.voq_open_fd(ctypes.byref(self._handle),
                                             self._file.fileno()))
            except BaseException:
                self._file.close()
                raise
        elif hasattr(source, "read"):
            self._reader = _READ_FUNCTION(self._read_callback(source))
            self._check(_lib.voq_open_read(ctypes.byref(self._handle), self._reader, None))
        else:
            raise TypeError("voq.open takes a path, a file descriptor or an "
                            "object with a read method, not %s" % type(source).__name__)
        if password is not None:
            try:
                self.set_password(password)
            except BaseException:
                self.close()
                raise

    def _read_callback(self, source):
        def read(context, buffer, size):
            try:
                data = source.read(size)
                if not isinstance(data, (bytes, bytearray, memoryview)):
                    raise TypeError("read() gave %s, not bytes" % type(data).__name__)
                count = len(data)
                if count > size:
                    raise ValueError("read(%d) gave %d bytes" % (size, count))
                ctypes.memmove(buffer, bytes(data), count)
                return count
            except BaseException as exc:
                self._pending = exc
                ctypes.set_errno(_errno.EIO)
                return -1
        return read

    def _message(self, code):
        if self._handle and hasattr(_lib, "voq_error_message"):
            text = _lib.voq_error_message(self._handle)
            if text:
                return text.decode("utf-8", "replace")
        return _text(code)

    def _check(self, code, data=None):
        pending, self._pending = self._pending, None
        if code >= 0:
            return code
        if isinstance(pending, Exception) or pending is None:
            error = _ERRORS.get(code, Error)(code, self._message(code), data)
            if code in (ERR_READ, ERR_WRITE):
                error.errno = _lib.voq_errno(self._handle) if self._handle else 0
            if pending is not None:
                raise error from pending
            raise error
        raise pending  # KeyboardInterrupt and the like go through as they are

    def _live(self):
        if not self._handle:
            raise ValueError("the archive is closed")
        return self._handle

    @property
    def closed(self):
        return not self._handle

    def set_password(self, password):
        """Sets the password (str or bytes, upper-cased by the library as the
        program does; None: none) for
        the entries decoded from now on."""
        if isinstance(password, str):
            password = password.encode("utf-8")
        self._check(_lib.voq_set_password(self._live(), password))

    def __iter__(self):
        self._live()
        if self._iterating:
            raise RuntimeError("an archive is read front to back, once")
        self._iterating = True
        return self._entries()

    def _entries(self):
        raw = _Entry()
        while True:
            if hasattr(_lib, "voq_next_entry_sized"):
                code = _lib.voq_next_entry_sized(self._live(), ctypes.byref(raw), ctypes.sizeof(raw))
            else:
                code = _lib.voq_next_entry(self._live(), ctypes.byref(raw))
            code = self._check(code)
            if code == END:
                return
            self._serial += 1
            yield Entry(self, self._serial, raw)

    def _decode(self, entry, write, data=None):
        if not isinstance(entry, Entry) or entry._archive is not self:
            raise TypeError("not an entry of this archive")
        handle = self._live()
        if entry._serial != self._serial:
            raise ArgumentError(ERR_ARGUMENT, "the entry is no longer the current one")
        callback = _WRITE_FUNCTION(write)
        code = _lib.voq_extract(handle, callback, None)
        self._check(code, bytes(data) if data is not None else None)

    def read(self, entry):
        """The current entry's decoded bytes, however long they are. A
        fault raises an Error whose .data holds the bytes decoded before
        it."""
        chunks = bytearray()

        def write(context, buffer, size):
            chunks.extend(ctypes.string_at(buffer, size))
            return 0

        try:
            self._decode(entry, write, chunks)
        except Error as error:
            if error.data is None:
                error.data = bytes(chunks)
            raise
        return bytes(chunks)

    def extract_to(self, entry, fileobj):
        """Writes the current entry's decoded bytes to fileobj (any object
        with a write method)."""
        def write(context, buffer, size):
            try:
                view = memoryview(ctypes.string_at(buffer, size))
                while view:
                    count = fileobj.write(view)
                    if count is None:
                        count = len(view)
                    if count <= 0:
                        raise OSError(_errno.EIO, "write() wrote nothing")
                    view = view[count:]
                return 0
            except BaseException as exc:
                self._pending = exc
                ctypes.set_errno(exc.errno if isinstance(exc, OSError) and exc.errno
                                 else _errno.EIO)
                return -1
        self._decode(entry, write)

    def close(self):
        """Frees the library's handle and closes a file opened by path.
        A file descriptor or file object stays the caller's."""
        handle, self._handle = self._handle, ctypes.c_void_p()
        if handle:
            _lib.voq_close(handle)
        if self._file is not None:
            self._file.close()
            self._file = None

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()
        return False

    def __del__(self):
        try:
            self.close()
        except Exception:
            pass


def open(source, password=None):
    """Opens an archive: source is a path (str, bytes or path-like), an
    open file descriptor, or any object with a read(size) method."""
    return Archive(source, password)
