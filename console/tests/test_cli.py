"""The `serve` command as a person runs it: a real process on a loopback port, plain or with
TLS, and the listen addresses it refuses."""

from __future__ import annotations

import os
import signal
import socket
import subprocess
import sys
import time
from collections.abc import Iterator
from pathlib import Path

import httpx
import pytest

from tolsa_ledger import Ledger

from conftest import ACCOUNT, csrf_of, escalate
from tolsa_console.cli import serve_main


def free_port() -> int:
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        port: int = probe.getsockname()[1]
        return port


@pytest.mark.parametrize("listen", ["0.0.0.0:8470", "192.168.1.5:8470", "[::]:8470", "console.example:8470"])
def test_beyond_loopback_needs_tls(listen: str, reviewers_file: Path, sqlite_target: str,
                                   capsys: pytest.CaptureFixture[str]) -> None:
    with pytest.raises(SystemExit) as exit_:
        serve_main(sqlite_target, ["--listen", listen, "--reviewers", str(reviewers_file)])
    assert exit_.value.code == 2
    assert "--tls-cert" in capsys.readouterr().err


@pytest.mark.parametrize("extra", [["--tls-cert", "cert.pem"], ["--listen", "127.0.0.1"], ["--listen", "127.0.0.1:0"]])
def test_usage_errors_exit_2(extra: list[str], reviewers_file: Path, sqlite_target: str) -> None:
    with pytest.raises(SystemExit) as exit_:
        serve_main(sqlite_target, ["--reviewers", str(reviewers_file), *extra])
    assert exit_.value.code == 2


def spawn(target: str, *args: str) -> subprocess.Popen[str]:
    return subprocess.Popen(
        [sys.executable, "-m", "tolsa_console", target, "serve", *args],
        stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, env=os.environ,
    )


@pytest.fixture
def stopped() -> Iterator[list[subprocess.Popen[str]]]:
    procs: list[subprocess.Popen[str]] = []
    yield procs
    for proc in procs:
        if proc.poll() is None:
            proc.kill()
        proc.communicate(timeout=10)  # reaps it and closes its pipes


def wait_until_up(proc: subprocess.Popen[str], url: str, **client: object) -> None:
    deadline = time.monotonic() + 30
    while True:
        assert proc.poll() is None, proc.communicate()
        try:
            httpx.get(url + "/signin", timeout=2, **client)  # type: ignore[arg-type]
            return
        except httpx.TransportError:
            assert time.monotonic() < deadline, "the console did not come up"
            time.sleep(0.1)


@pytest.mark.parametrize("stop", [signal.SIGINT, signal.SIGTERM], ids=["SIGINT", "SIGTERM"])
def test_serve_runs_until_stopped(stop: signal.Signals, reviewers_file: Path, sqlite_target: str,
                                  stopped: list[subprocess.Popen[str]]) -> None:
    with Ledger.connect(sqlite_target) as ledger:
        ledger.open_account(ACCOUNT, 100.0, 50.0, 60.0)
        admission = escalate(ledger)
    port = free_port()
    proc = spawn(sqlite_target, "--listen", f"127.0.0.1:{port}", "--reviewers", str(reviewers_file))
    stopped.append(proc)
    url = f"http://127.0.0.1:{port}"
    wait_until_up(proc, url)
    with httpx.Client(base_url=url) as client:
        page = client.get("/signin")
        signed = client.post("/signin", data={"csrf": csrf_of(page.text), "name": "alice", "password": "alice-password-1"})
        assert signed.status_code == 303
        assert admission.id in client.get("/pending").text
    proc.send_signal(stop)
    out, err = proc.communicate(timeout=20)
    assert proc.returncode == 0, err
    assert f"127.0.0.1:{port}" in err and "stopped" in err


def test_serve_will_not_create_a_ledger(reviewers_file: Path, tmp_path: Path,
                                        stopped: list[subprocess.Popen[str]]) -> None:
    missing = tmp_path / "typo.db"
    proc = spawn(str(missing), "--listen", f"127.0.0.1:{free_port()}", "--reviewers", str(reviewers_file))
    stopped.append(proc)
    _, err = proc.communicate(timeout=30)
    assert proc.returncode == 2 and "cannot open the ledger" in err
    assert not missing.exists()


def test_serve_refuses_an_unsafe_reviewers_file(reviewers_file: Path, sqlite_target: str,
                                                stopped: list[subprocess.Popen[str]]) -> None:
    Ledger.connect(sqlite_target).close()
    reviewers_file.chmod(0o644)
    proc = spawn(sqlite_target, "--listen", f"127.0.0.1:{free_port()}", "--reviewers", str(reviewers_file))
    stopped.append(proc)
    _, err = proc.communicate(timeout=30)
    assert proc.returncode == 2 and "chmod 600" in err


def test_tls_sets_secure_host_cookies(reviewers_file: Path, sqlite_target: str, tmp_path: Path,
                                      stopped: list[subprocess.Popen[str]]) -> None:
    cert, key = tmp_path / "cert.pem", tmp_path / "key.pem"
    subprocess.run(
        ["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
         "-keyout", str(key), "-out", str(cert), "-days", "1", "-subj", "/CN=127.0.0.1"],
        check=True, capture_output=True, timeout=60,
    )
    Ledger.connect(sqlite_target).close()
    port = free_port()
    proc = spawn(sqlite_target, "--listen", f"127.0.0.1:{port}", "--reviewers", str(reviewers_file),
                 "--tls-cert", str(cert), "--tls-key", str(key))
    stopped.append(proc)
    url = f"https://127.0.0.1:{port}"
    wait_until_up(proc, url, verify=False)
    with httpx.Client(base_url=url, verify=False) as client:
        page = client.get("/signin")
        assert page.headers["strict-transport-security"].startswith("max-age=")
        cookie = page.headers["set-cookie"]
        assert cookie.startswith("__Host-tolsa_console_session=")
        attributes = {part.strip().split("=")[0].lower() for part in cookie.split(";")[1:]}
        assert {"secure", "httponly", "samesite", "path"} <= attributes
        signed = client.post("/signin", data={"csrf": csrf_of(page.text), "name": "bob", "password": "bob-password-22"})
        assert signed.status_code == 303 and "secure" in signed.headers["set-cookie"].lower()
        assert client.get("/accounts").status_code == 200
    with pytest.raises(httpx.TransportError):
        httpx.get(f"http://127.0.0.1:{port}/signin", timeout=5)  # never served in the clear
