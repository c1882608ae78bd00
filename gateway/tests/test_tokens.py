"""The bearer tokens file: made by ``tolsa-gateway tokens FILE add``, holding digests only, private
to its owner, and refused with the file and line of whatever is wrong in it."""

from __future__ import annotations

import hashlib
import os
import stat
from collections.abc import Iterator
from pathlib import Path

import pytest

from tolsa_gateway.tokens import Caller, TokensError, load_tokens, tokens_main


@pytest.fixture
def open_umask() -> Iterator[None]:
    """A umask that lets everyone read new files: the tokens file must be private anyway."""
    previous = os.umask(0)
    try:
        yield
    finally:
        os.umask(previous)


def add(path: Path, agent: str, account: str, capsys: pytest.CaptureFixture[str]) -> str:
    assert tokens_main([str(path), "add", "--agent", agent, "--account", account]) == 0
    out, err = capsys.readouterr()
    lines = out.splitlines()
    assert len(lines) == 1, out
    token = lines[0]
    assert token not in err
    return token


def test_add_stores_only_digests_in_a_private_file(
    tmp_path: Path, capsys: pytest.CaptureFixture[str], open_umask: None
) -> None:
    path = tmp_path / "tokens.toml"
    first = add(path, "builder", "team-a", capsys)
    second = add(path, "reviewer", "team-b", capsys)

    assert first != second and len(first) >= 43
    assert stat.S_IMODE(path.stat().st_mode) == 0o600
    text = path.read_text()
    for token in (first, second):
        assert token not in text
        assert hashlib.sha256(token.encode()).hexdigest() in text
    # No temporary file is left beside it.
    assert [entry.name for entry in tmp_path.iterdir()] == ["tokens.toml"]

    tokens = load_tokens(path)
    found = [tokens.lookup(token) for token in (first, second)]
    assert [entry.caller if entry else None for entry in found] == [
        Caller("builder", "team-a"), Caller("reviewer", "team-b")]
    for wrong in ("", first[:-1], first + "x", first.upper(), second + first, "x" * 10_000):
        assert tokens.lookup(wrong) is None, wrong

    assert tokens_main([str(path), "list"]) == 0
    listing, _ = capsys.readouterr()
    assert "builder" in listing and "team-b" in listing
    assert first not in listing and second not in listing


@pytest.mark.parametrize("mode", [0o640, 0o604, 0o620, 0o602, 0o660, 0o644, 0o610])
def test_a_file_others_may_open_is_refused(
    tmp_path: Path, capsys: pytest.CaptureFixture[str], mode: int
) -> None:
    path = tmp_path / "tokens.toml"
    add(path, "builder", "team-a", capsys)
    path.chmod(mode)
    before = path.read_bytes()
    with pytest.raises(TokensError, match=rf"{path}: group or others may open it \(mode {mode:04o}\).*chmod 600"):
        load_tokens(path)
    # Nor is a token added to it.
    assert tokens_main([str(path), "add", "--agent", "b", "--account", "c"]) == 1
    out, err = capsys.readouterr()
    assert out == "" and "chmod 600" in err
    assert path.read_bytes() == before


def test_owner_only_modes_load(tmp_path: Path, capsys: pytest.CaptureFixture[str]) -> None:
    path = tmp_path / "tokens.toml"
    token = add(path, "builder", "team-a", capsys)
    path.chmod(0o400)
    assert load_tokens(path).lookup(token) is not None


def test_not_a_regular_file_is_refused(tmp_path: Path) -> None:
    fifo = tmp_path / "fifo"
    os.mkfifo(fifo, 0o600)
    for path in (tmp_path, fifo):  # a FIFO must be refused, not waited on
        with pytest.raises(TokensError, match="not a regular file"):
            load_tokens(path)
    with pytest.raises(TokensError, match="no such file"):
        load_tokens(tmp_path / "missing.toml")


DIGEST = "ab" * 32
ENTRY = f'[[tokens]]\nsha256 = "{DIGEST}"\nagent = "a"\naccount = "b"\n'


@pytest.mark.parametrize(
    ("text", "line", "message"),
    [
        ('[[tokens]]\nsha256 = "' + DIGEST + '\n', 2, "unterminated|Illegal character|Unbalanced"),
        (ENTRY + "\nowner = 'x'\n", 6, "owner: unknown key"),
        ("# tokens\n\n" + ENTRY + "comment = 'x'\n", 7, "comment: unknown key"),
        (ENTRY + '[[tokens]]\nsha256 = "' + "cd" * 32 + '"\nagent = "c"\n', 5, "account: missing"),
        ('[[tokens]]\nagent = "a"\nsha256 = "' + "AB" * 32 + '"\naccount = "b"\n', 3, "sha256: must be 64 lowercase hex"),
        ('[[tokens]]\nsha256 = "' + "ab" * 31 + '"\nagent = "a"\naccount = "b"\n', 2, "sha256: must be 64"),
        ('[[tokens]]\nsha256 = "Cw3-raw-token-pasted-here-by-mistake_0123456789"\nagent = "a"\naccount = "b"\n',
         2, "never the token"),
        (ENTRY + "\n" + ENTRY, 7, "sha256: the same token as on line 2"),
        ('[[tokens]]\nsha256 = "' + DIGEST + '"\nagent = ""\naccount = "b"\n', 3, "agent: agent must not be empty"),
        ('[[tokens]]\nsha256 = "' + DIGEST + '"\nagent = "a"\naccount = "b\\u0007"\n', 4, "control character"),
        ('[[tokens]]\nsha256 = "' + DIGEST + '"\nagent = " a"\naccount = "b"\n', 3, "white space"),
        ('[[tokens]]\nsha256 = "' + DIGEST + '"\nagent = 7\naccount = "b"\n', 3, "agent must be a string"),
        ('[[tokens]]\nsha256 = "' + DIGEST + '"\nagent = "' + "a" * 257 + '"\naccount = "b"\n', 3, "the most is 256"),
        (f'tokens = [{{sha256 = "{DIGEST}", agent = "a", account = "b"}}]\n', 1, "its own \\[\\[tokens\\]\\] table"),
        (f'[tokens]\nsha256 = "{DIGEST}"\n', 1, "its own \\[\\[tokens\\]\\] table"),
    ],
    ids=["toml-syntax", "unknown-top-key", "unknown-entry-key", "missing-key", "uppercase-digest",
         "short-digest", "token-not-digest", "duplicate", "empty-agent", "control-char", "padded-name",
         "name-not-string", "name-too-long", "inline-array", "single-table"],
)
def test_errors_name_file_and_line(tmp_path: Path, text: str, line: int, message: str) -> None:
    path = tmp_path / "tokens.toml"
    path.write_text(text)
    path.chmod(0o600)
    with pytest.raises(TokensError) as caught:
        load_tokens(path)
    assert str(caught.value).startswith(f"{path}:{line}: "), str(caught.value)
    assert caught.match(message)


def test_an_empty_file_holds_no_tokens(tmp_path: Path) -> None:
    path = tmp_path / "tokens.toml"
    path.write_text("# nothing yet\n")
    path.chmod(0o600)
    assert len(load_tokens(path)) == 0


@pytest.mark.parametrize(("agent", "account"), [("", "team"), ("bot", "te\x00am"), ("bot\n", "team")])
def test_add_refuses_bad_names_and_writes_nothing(
    tmp_path: Path, capsys: pytest.CaptureFixture[str], agent: str, account: str
) -> None:
    path = tmp_path / "tokens.toml"
    assert tokens_main([str(path), "add", "--agent", agent, "--account", account]) == 1
    out, err = capsys.readouterr()
    assert out == "" and "tolsa-gateway tokens: --a" in err
    assert not path.exists()


def test_names_round_trip_through_the_file(tmp_path: Path, capsys: pytest.CaptureFixture[str]) -> None:
    # Quotes, backslashes and characters beyond the BMP must come back as they went in.
    agent, account = 'bot "quoted" \\ back', "équipe-🚀"
    path = tmp_path / "tokens.toml"
    token = add(path, agent, account, capsys)
    entry = load_tokens(path).lookup(token)
    assert entry is not None and entry.caller == Caller(agent, account)


def test_usage_errors_exit_2(tmp_path: Path, capsys: pytest.CaptureFixture[str]) -> None:
    with pytest.raises(SystemExit) as exited:
        tokens_main([str(tmp_path / "t.toml"), "add", "--agent", "a"])
    assert exited.value.code == 2
    assert "--account" in capsys.readouterr().err
    with pytest.raises(SystemExit) as exited:
        tokens_main(["--help"])
    assert exited.value.code == 0
    assert "add" in capsys.readouterr().out


def test_remove_revokes_one_token_and_keeps_the_rest(tmp_path: Path, capsys: pytest.CaptureFixture[str]) -> None:
    path = tmp_path / "tokens.toml"
    tokens = [add(path, f"agent-{n}", "team", capsys) for n in range(3)]
    digests = [hashlib.sha256(token.encode()).hexdigest() for token in tokens]
    for prefix in (digests[1][:7], "zz" * 5, ""):  # too short, not hex, empty
        assert tokens_main([str(path), "remove", prefix]) == 1
        assert "at least 8 lowercase hex digits" in capsys.readouterr().err
    absent = next(prefix for prefix in ("00000000", "11111111", "22222222")
                  if not any(digest.startswith(prefix) for digest in digests))
    assert tokens_main([str(path), "remove", absent]) == 1
    assert "0 tokens have a sha256 starting with" in capsys.readouterr().err

    assert tokens_main([str(path), "remove", digests[1][:8]]) == 0
    out, err = capsys.readouterr()
    assert out == "" and "agent-1" in err and "refuses it within a second" in err
    assert stat.S_IMODE(path.stat().st_mode) == 0o600
    left = load_tokens(path)
    assert [left.lookup(token) is not None for token in tokens] == [True, False, True]
    assert [entry.caller.agent for entry in left.entries] == ["agent-0", "agent-2"]
    # The file's own comment survives; the removed table leaves no trace.
    text = path.read_text()
    assert text.startswith("# Bearer tokens of tolsa-gateway") and digests[1] not in text and "agent-1" not in text
