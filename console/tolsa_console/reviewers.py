"""The reviewers file: who may sign in to the console, and their password hashes.

One line per reviewer, ``NAME:scrypt:N:r:p:SALT_HEX:HASH_HEX``. New entries use scrypt with
N=2**14, r=8, p=1 (16 MiB and about 50 ms a check: slow for a guesser, quick enough for a person
signing in), a 16-byte random salt and a 32-byte key. Entries with other parameters are read as
they are, within bounds that keep one check from taking the server's memory or minutes of CPU.

The file holds secrets' hashes: it is written 0600 and refused when its group or others may
read or write it, or when it is not a regular file.
"""

from __future__ import annotations

import hashlib
import hmac
import os
import secrets
import stat
import threading
from dataclasses import dataclass
from pathlib import Path

SCRYPT_N = 2**14
SCRYPT_R = 8
SCRYPT_P = 1
SALT_BYTES = 16
KEY_BYTES = 32
MIN_PASSWORD_LENGTH = 8
MAX_PASSWORD_LENGTH = 1024
MAX_NAME_LENGTH = 64

# Bounds on parameters read from a file: scrypt needs 128*N*r bytes.
_MAX_N = 2**20
_MAX_R = 16
_MAX_P = 4
_MAX_FILE_BYTES = 1 << 20


class ReviewersError(Exception):
    """The reviewers file cannot be used: unsafe permissions, a malformed line, a bad name."""


@dataclass(frozen=True, slots=True)
class Entry:
    name: str
    n: int
    r: int
    p: int
    salt: bytes
    key: bytes

    def line(self) -> str:
        return f"{self.name}:scrypt:{self.n}:{self.r}:{self.p}:{self.salt.hex()}:{self.key.hex()}"


def check_name(name: str) -> str:
    """A reviewer's name: 1 to 64 letters, digits, and . _ @ - (it is recorded as who decided)."""
    if not (0 < len(name) <= MAX_NAME_LENGTH) or not all(c.isascii() and (c.isalnum() or c in "._@-") for c in name):
        raise ReviewersError(
            f"a reviewer's name is 1 to {MAX_NAME_LENGTH} ASCII letters, digits, '.', '_', '@' or '-'"
        )
    return name


def check_password(password: str) -> str:
    if len(password) < MIN_PASSWORD_LENGTH:
        raise ReviewersError(f"a password has at least {MIN_PASSWORD_LENGTH} characters")
    if len(password) > MAX_PASSWORD_LENGTH:
        raise ReviewersError(f"a password has at most {MAX_PASSWORD_LENGTH} characters")
    return password


def _derive(password: str, salt: bytes, n: int, r: int, p: int, length: int) -> bytes:
    return hashlib.scrypt(
        password.encode("utf-8", "surrogatepass"), salt=salt, n=n, r=r, p=p, dklen=length,
        maxmem=128 * n * r * p + (1 << 20) + 128 * n * r,
    )


def new_entry(name: str, password: str) -> Entry:
    salt = secrets.token_bytes(SALT_BYTES)
    key = _derive(check_password(password), salt, SCRYPT_N, SCRYPT_R, SCRYPT_P, KEY_BYTES)
    return Entry(check_name(name), SCRYPT_N, SCRYPT_R, SCRYPT_P, salt, key)


# Checked against when the name is unknown, so that an unknown name costs the same scrypt.
_DECOY = Entry("", SCRYPT_N, SCRYPT_R, SCRYPT_P, secrets.token_bytes(SALT_BYTES), secrets.token_bytes(KEY_BYTES))


def parse_line(line: str, number: int) -> Entry:
    fields = line.split(":")
    if len(fields) != 7 or fields[1] != "scrypt":
        raise ReviewersError(f"line {number}: expected NAME:scrypt:N:r:p:SALT_HEX:HASH_HEX")
    name, _, n_text, r_text, p_text, salt_hex, key_hex = fields
    try:
        check_name(name)
    except ReviewersError as err:
        raise ReviewersError(f"line {number}: {err}") from None
    try:
        n, r, p = int(n_text), int(r_text), int(p_text)
        salt, key = bytes.fromhex(salt_hex), bytes.fromhex(key_hex)
    except ValueError:
        raise ReviewersError(f"line {number}: the parameters are decimal numbers, the salt and hash hex") from None
    if not (1 < n <= _MAX_N and n & (n - 1) == 0 and 0 < r <= _MAX_R and 0 < p <= _MAX_P):
        raise ReviewersError(f"line {number}: scrypt N is a power of two up to 2**20, r 1..16, p 1..4")
    if len(salt) < 16 or not 16 <= len(key) <= 64:
        raise ReviewersError(f"line {number}: the salt has at least 16 bytes and the hash 16 to 64")
    return Entry(name, n, r, p, salt, key)


def private_file_problem(st: os.stat_result, path: Path) -> str | None:
    """Why a file that holds secrets (the reviewers' hashes, a webhook's key) is not safe to
    read them from, or None: it must be a regular file that only its owner may read or write."""
    if not stat.S_ISREG(st.st_mode):
        return f"{path} is not a regular file"
    if st.st_mode & 0o077:
        return (
            f"{path} may be read or written by its group or others (mode {stat.S_IMODE(st.st_mode):04o}); "
            f"run: chmod 600 {path}"
        )
    return None


def check_safe(st: os.stat_result, path: Path) -> None:
    problem = private_file_problem(st, path)
    if problem is not None:
        raise ReviewersError(problem)


def read_entries(path: Path) -> tuple[dict[str, Entry], tuple[int, int, int, int]]:
    """The entries of the file at `path` and its identity (device, inode, size, mtime) as read."""
    fd = os.open(path, os.O_RDONLY | os.O_NOFOLLOW | os.O_CLOEXEC)
    with os.fdopen(fd, "rb") as file:
        st = os.fstat(file.fileno())
        check_safe(st, path)
        data = file.read(_MAX_FILE_BYTES + 1)
    if len(data) > _MAX_FILE_BYTES:
        raise ReviewersError(f"{path} is larger than {_MAX_FILE_BYTES} bytes")
    try:
        text = data.decode("utf-8")
    except UnicodeDecodeError:
        raise ReviewersError(f"{path} is not UTF-8 text") from None
    entries: dict[str, Entry] = {}
    for number, line in enumerate(text.splitlines(), 1):
        if not line.strip() or line.startswith("#"):
            continue
        entry = parse_line(line, number)
        if entry.name in entries:
            raise ReviewersError(f"line {number}: {entry.name!r} appears twice")
        entries[entry.name] = entry
    return entries, (st.st_dev, st.st_ino, st.st_size, st.st_mtime_ns)


def load(path: Path) -> dict[str, Entry]:
    """The file's entries; an absent file has none."""
    try:
        return read_entries(path)[0]
    except FileNotFoundError:
        return {}


def write(path: Path, entries: dict[str, Entry]) -> None:
    """Replaces the file with `entries`, atomically, created 0600 (never readable by others,
    not even for an instant)."""
    temp = path.with_name(f".{path.name}.{secrets.token_hex(8)}.tmp")
    fd = os.open(temp, os.O_WRONLY | os.O_CREAT | os.O_EXCL | os.O_CLOEXEC | os.O_NOFOLLOW, 0o600)
    try:
        with os.fdopen(fd, "w", encoding="utf-8") as file:
            os.fchmod(file.fileno(), 0o600)  # whatever the umask
            for entry in entries.values():
                file.write(entry.line() + "\n")
            file.flush()
            os.fsync(file.fileno())
        os.replace(temp, path)
    except BaseException:
        temp.unlink(missing_ok=True)
        raise


def verify(entry: Entry | None, password: str) -> bool:
    """Whether `password` is `entry`'s; with no entry, the same work is done and False returned."""
    target = _DECOY if entry is None else entry
    if len(password) > MAX_PASSWORD_LENGTH:
        password = password[:MAX_PASSWORD_LENGTH]  # still costs the check; can never match
        target = _DECOY
    derived = _derive(password, target.salt, target.n, target.r, target.p, len(target.key))
    return hmac.compare_digest(derived, target.key) and entry is not None and target is entry


class Reviewers:
    """The reviewers file as the server reads it: read again whenever it changed, so that a
    reviewer added or removed takes effect at the next request. A file that became unsafe or
    malformed lets nobody in until it is mended (fail closed)."""

    def __init__(self, path: Path) -> None:
        self.path = path
        self._lock = threading.Lock()
        self._identity: tuple[int, int, int, int] | None = None
        self._entries: dict[str, Entry] = {}
        self._entries, self._identity = read_entries(path)  # raises at start: the server refuses to run

    def _current(self) -> dict[str, Entry]:
        with self._lock:
            try:
                st = os.stat(self.path, follow_symlinks=False)
                if (st.st_dev, st.st_ino, st.st_size, st.st_mtime_ns) != self._identity or st.st_mode & 0o077:
                    self._entries, self._identity = read_entries(self.path)
            except (OSError, ReviewersError):
                self._entries, self._identity = {}, None
            return self._entries

    def exists(self, name: str) -> bool:
        return name in self._current()

    def check(self, name: str, password: str) -> bool:
        return verify(self._current().get(name), password)
