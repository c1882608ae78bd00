"""The reviewers file: its format and permissions, the `reviewers` command, and the check of a
password (the same scrypt for a name that is not there)."""

from __future__ import annotations

import os
import re
import subprocess
import sys
import time
from pathlib import Path

import pytest

from tolsa_console import reviewers as rv
from tolsa_console.reviewers import Reviewers, ReviewersError
from tolsa_console.security import Sessions, read_key_file


def run_reviewers(path: Path, *args: str, stdin: str = "") -> subprocess.CompletedProcess[str]:
    return subprocess.run(
        [sys.executable, "-m", "tolsa_console", "reviewers", str(path), *args],
        input=stdin, capture_output=True, text=True, timeout=60, env=os.environ,
        umask=0,  # the most permissive: the file's mode must not come from it
    )


def test_add_list_remove_through_the_command(tmp_path: Path) -> None:
    path = tmp_path / "reviewers.txt"
    added = run_reviewers(path, "add", "alice", stdin="a long enough password\n")
    assert added.returncode == 0, added.stderr
    assert os.stat(path).st_mode & 0o777 == 0o600
    line = path.read_text()
    assert re.fullmatch(r"alice:scrypt:16384:8:1:[0-9a-f]{32}:[0-9a-f]{64}\n", line), line
    assert run_reviewers(path, "add", "bob", stdin="bob's password here\n").returncode == 0

    # The password is the line without its line feed; another's does not open it.
    reviewers = Reviewers(path)
    assert reviewers.check("alice", "a long enough password")
    assert not reviewers.check("alice", "a long enough password\n")
    assert not reviewers.check("alice", "bob's password here")
    assert not reviewers.check("carol", "a long enough password")

    again = run_reviewers(path, "add", "alice", stdin="another password!\n")
    assert again.returncode == 1 and "already" in again.stderr
    assert reviewers.check("alice", "a long enough password")  # unchanged

    assert run_reviewers(path, "list").stdout.split() == ["alice", "bob"]
    assert run_reviewers(path, "remove", "alice").returncode == 0
    assert run_reviewers(path, "remove", "alice").returncode == 1
    # The server's view follows the file without a restart.
    assert not reviewers.check("alice", "a long enough password")
    assert reviewers.check("bob", "bob's password here")
    assert os.stat(path).st_mode & 0o777 == 0o600


@pytest.mark.parametrize(("name", "password"), [
    ("alice", "short"),                     # under 8 characters
    ("alice", ""),
    ("al:ice", "long enough password"),     # would break the line's fields
    ("al ice", "long enough password"),
    ("", "long enough password"),
    ("a" * 65, "long enough password"),
    ("<b>", "long enough password"),
])
def test_add_refuses_bad_names_and_passwords(tmp_path: Path, name: str, password: str) -> None:
    path = tmp_path / "reviewers.txt"
    result = run_reviewers(path, "add", name, stdin=password + "\n")
    assert result.returncode == 2, result
    assert not path.exists()


@pytest.mark.parametrize("mode", [0o640, 0o604, 0o620, 0o602, 0o660, 0o644])
def test_a_file_others_may_read_or_write_is_refused(tmp_path: Path, reviewer_lines: str, mode: int) -> None:
    path = tmp_path / "reviewers.txt"
    path.write_text(reviewer_lines)
    path.chmod(mode)
    with pytest.raises(ReviewersError, match="chmod 600"):
        Reviewers(path)
    result = run_reviewers(path, "add", "carol", stdin="carol's password\n")
    assert result.returncode == 2 and "chmod 600" in result.stderr
    assert "carol" not in path.read_text()


def test_a_symlink_is_refused(tmp_path: Path, reviewer_lines: str) -> None:
    real = tmp_path / "real.txt"
    real.write_text(reviewer_lines)
    real.chmod(0o600)
    link = tmp_path / "reviewers.txt"
    link.symlink_to(real)
    with pytest.raises(OSError):
        Reviewers(link)


def test_a_file_made_unsafe_while_serving_lets_nobody_in(tmp_path: Path, reviewer_lines: str) -> None:
    path = tmp_path / "reviewers.txt"
    path.write_text(reviewer_lines)
    path.chmod(0o600)
    reviewers = Reviewers(path)
    assert reviewers.check("alice", "alice-password-1")
    path.chmod(0o644)
    assert not reviewers.check("alice", "alice-password-1")
    assert not reviewers.exists("alice")
    path.chmod(0o600)
    assert reviewers.check("alice", "alice-password-1")


GOOD = "alice:scrypt:16384:8:1:" + "00" * 16 + ":" + "11" * 32


@pytest.mark.parametrize(("line", "why"), [
    ("alice:scrypt:16384:8:1:" + "00" * 16, "expected NAME:scrypt"),
    ("alice:bcrypt:16384:8:1:" + "00" * 16 + ":" + "11" * 32, "expected NAME:scrypt"),
    ("alice:scrypt:16385:8:1:" + "00" * 16 + ":" + "11" * 32, "power of two"),
    ("alice:scrypt:" + str(2**21) + ":8:1:" + "00" * 16 + ":" + "11" * 32, "power of two"),  # 2 GiB a check
    ("alice:scrypt:16384:8:99:" + "00" * 16 + ":" + "11" * 32, "power of two"),
    ("alice:scrypt:16384:8:1:" + "00" * 4 + ":" + "11" * 32, "salt"),
    ("alice:scrypt:16384:8:1:" + "zz" * 16 + ":" + "11" * 32, "hex"),
    ("al ice:scrypt:16384:8:1:" + "00" * 16 + ":" + "11" * 32, "name"),
    (GOOD + "\n" + GOOD.replace("11", "22"), "twice"),
])
def test_malformed_lines_are_refused_with_their_number(tmp_path: Path, line: str, why: str) -> None:
    path = tmp_path / "reviewers.txt"
    path.write_text("# reviewers\n" + line + "\n")
    path.chmod(0o600)
    with pytest.raises(ReviewersError, match=f"line [23]: .*{why}"):
        Reviewers(path)


def test_an_unknown_name_costs_the_same_scrypt(tmp_path: Path, reviewer_lines: str) -> None:
    path = tmp_path / "reviewers.txt"
    path.write_text(reviewer_lines)
    path.chmod(0o600)
    reviewers = Reviewers(path)

    # Interleaved, and the fastest of each kept: other work on the machine only adds time.
    times: dict[str, list[float]] = {"alice": [], "nobody-here": []}
    for _ in range(7):
        for name, spent in times.items():
            start = time.perf_counter()
            assert not reviewers.check(name, "not the password")
            spent.append(time.perf_counter() - start)
    known, unknown = min(times["alice"]), min(times["nobody-here"])
    assert known > 0.005  # a real scrypt ran
    assert 0.5 < unknown / known < 2.0, (known, unknown)


@pytest.fixture
def reviewer_lines(reviewer_entries: dict[str, rv.Entry]) -> str:
    return "".join(entry.line() + "\n" for entry in reviewer_entries.values())


def test_a_session_key_file_is_made_private_and_kept(tmp_path: Path) -> None:
    path = tmp_path / "session.key"
    key = read_key_file(path)
    assert len(key) == 32 and os.stat(path).st_mode & 0o777 == 0o600
    assert read_key_file(path) == key  # the same key after a restart: sessions survive it
    cookie = Sessions(key, 60).encode(Sessions(key, 60).new("alice"))
    assert Sessions(read_key_file(path), 60).decode(cookie) is not None
    assert Sessions(read_key_file(tmp_path / "other.key"), 60).decode(cookie) is None
    path.chmod(0o640)
    with pytest.raises(ValueError, match="chmod 600"):
        read_key_file(path)
