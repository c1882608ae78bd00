"""Sessions, CSRF tokens and the slowing of failed sign-ins.

A session is a cookie of our own: ``base64url(JSON) "." hex(HMAC-SHA256(key, base64url(JSON)))``
carrying the session id, the reviewer's name (none before sign-in) and when it expires. The key
is random per process unless a key file is given, so a restart signs everyone out. Signing out
revokes the session id in this process. A form's CSRF token is ``HMAC-SHA256(key, "csrf" || id)``:
bound to the session, never stored, and useless to anyone who cannot read the page.
"""

from __future__ import annotations

import base64
import binascii
import hashlib
import hmac
import json
import math
import os
import secrets
import threading
import time
from collections.abc import Callable
from dataclasses import dataclass
from pathlib import Path

type Clock = Callable[[], float]

SESSION_COOKIE = "tolsa_console_session"
KEY_BYTES = 32


@dataclass(frozen=True, slots=True)
class Session:
    sid: str
    name: str | None  # None: not signed in (the sign-in form still needs a CSRF token)
    expires: float


def read_key_file(path: Path) -> bytes:
    """A session key kept in a file (so that sessions survive a restart): 32 or more random
    bytes, readable by its owner alone; created when absent."""
    try:
        fd = os.open(path, os.O_WRONLY | os.O_CREAT | os.O_EXCL | os.O_CLOEXEC | os.O_NOFOLLOW, 0o600)
    except FileExistsError:
        pass
    else:
        with os.fdopen(fd, "wb") as file:
            file.write(secrets.token_bytes(KEY_BYTES))
    fd = os.open(path, os.O_RDONLY | os.O_CLOEXEC | os.O_NOFOLLOW)
    with os.fdopen(fd, "rb") as file:
        st = os.fstat(file.fileno())
        if st.st_mode & 0o077:
            raise ValueError(f"{path} may be read by its group or others; run: chmod 600 {path}")
        key = file.read(4096)
    if len(key) < KEY_BYTES:
        raise ValueError(f"{path} holds fewer than {KEY_BYTES} bytes")
    return key


class Sessions:
    def __init__(self, key: bytes, lifetime_s: float, *, clock: Clock | None = None) -> None:
        if len(key) < KEY_BYTES:
            raise ValueError("a session key has at least 32 bytes")
        self._key = key
        self.lifetime_s = lifetime_s
        self._clock: Clock = clock or time.time
        self._revoked: dict[str, float] = {}
        self._lock = threading.Lock()

    def _mac(self, purpose: bytes, data: bytes) -> str:
        return hmac.new(self._key, purpose + b"\x00" + data, hashlib.sha256).hexdigest()

    def new(self, name: str | None) -> Session:
        # An anonymous session only carries the sign-in form's token: it need not live long.
        lifetime = self.lifetime_s if name is not None else min(self.lifetime_s, 3600.0)
        return Session(secrets.token_urlsafe(24), name, self._clock() + lifetime)

    def encode(self, session: Session) -> str:
        payload = json.dumps({"sid": session.sid, "name": session.name, "exp": session.expires}, separators=(",", ":"))
        body = base64.urlsafe_b64encode(payload.encode()).decode().rstrip("=")
        return f"{body}.{self._mac(b'session', body.encode())}"

    def decode(self, cookie: str | None) -> Session | None:
        """The session in `cookie`, or None when it is absent, forged, expired or revoked."""
        if not cookie or len(cookie) > 4096 or cookie.count(".") != 1:
            return None
        body, mac = cookie.split(".")
        if not hmac.compare_digest(mac.encode(), self._mac(b"session", body.encode()).encode()):
            return None
        try:
            fields = json.loads(base64.urlsafe_b64decode(body + "=" * (-len(body) % 4)))
            sid, name, expires = fields["sid"], fields["name"], fields["exp"]
        except (ValueError, KeyError, TypeError, binascii.Error):
            return None
        if type(sid) is not str or (name is not None and type(name) is not str) or type(expires) is not float:
            return None
        if not math.isfinite(expires) or expires <= self._clock():
            return None
        with self._lock:
            if sid in self._revoked:
                return None
        return Session(sid, name, expires)

    def revoke(self, session: Session) -> None:
        now = self._clock()
        with self._lock:
            self._revoked = {sid: until for sid, until in self._revoked.items() if until > now}
            self._revoked[session.sid] = session.expires

    def csrf_token(self, session: Session) -> str:
        return self._mac(b"csrf", session.sid.encode())

    def csrf_ok(self, session: Session | None, token: object) -> bool:
        if session is None or type(token) is not str or len(token) != 64:
            return False
        return hmac.compare_digest(token.encode(), self.csrf_token(session).encode())


@dataclass(slots=True)
class _Failures:
    count: int
    last: float
    locked_until: float


class Throttle:
    """Failed sign-ins, kept per name and per address. Each failure doubles the wait before the
    next check of the same name or address (from `base_delay_s`, capped at `max_delay_s`);
    `lockout_after` failures within `window_s` refuse every sign-in of that name or address,
    right password or not, for `window_s` from the last of them. A success clears its name and
    address."""

    MAX_KEYS = 100_000

    def __init__(
        self, *, base_delay_s: float = 0.25, max_delay_s: float = 8.0, lockout_after: int = 10,
        window_s: float = 900.0, clock: Clock | None = None,
    ) -> None:
        self.base_delay_s = base_delay_s
        self.max_delay_s = max_delay_s
        self.lockout_after = lockout_after
        self.window_s = window_s
        self._clock: Clock = clock or time.monotonic
        self._failures: dict[str, _Failures] = {}
        self._lock = threading.Lock()

    def _live(self, key: str, now: float) -> _Failures | None:
        entry = self._failures.get(key)
        if entry is not None and now - entry.last > self.window_s and entry.locked_until <= now:
            del self._failures[key]
            return None
        return entry

    def attempt(self, keys: list[str]) -> float | None:
        """Starts a sign-in attempt for `keys`: None when one of them is locked out, else how
        long to wait before checking the password. The attempt counts as a failure from now
        on, so that attempts sent at the same time cannot all slip past the count; a success
        clears it (``succeeded``)."""
        now = self._clock()
        with self._lock:
            entries = []
            for key in keys:
                entry = self._live(key, now)
                if entry is not None and entry.locked_until > now:
                    return None
                entries.append((key, entry))
            before = max((e.count for _, e in entries if e is not None), default=0)
            self._make_room(now)
            for key, entry in entries:
                if entry is None:
                    entry = self._failures[key] = _Failures(0, now, 0.0)
                entry.count += 1
                entry.last = now
                if entry.count >= self.lockout_after:
                    entry.locked_until = now + self.window_s
        if before == 0:
            return 0.0
        return float(min(self.max_delay_s, self.base_delay_s * 2 ** min(before - 1, 32)))

    def _make_room(self, now: float) -> None:
        if len(self._failures) < self.MAX_KEYS:
            return
        self._failures = {k: e for k, e in self._failures.items() if self._live(k, now) is not None}
        if len(self._failures) >= self.MAX_KEYS:  # a flood of names: forget the oldest half
            for k in sorted(self._failures, key=lambda k: self._failures[k].last)[: self.MAX_KEYS // 2]:
                del self._failures[k]

    def succeeded(self, keys: list[str]) -> None:
        with self._lock:
            for key in keys:
                self._failures.pop(key, None)
