"""The console over HTTP, served by a real Uvicorn on a real ledger: who may do what, what the
pages show, and decisions, alone and at the same time."""

from __future__ import annotations

import json
import threading
import time
from collections.abc import Callable
from pathlib import Path

import httpx
import pytest

from tolsa_ledger import Ledger, ToolCall
from tolsa_safety import SimpleAction, StateDelta

from conftest import ACCOUNT, Served, csrf_of, escalate, sign_in
from ledger_testing import store_runner
from tolsa_console import reviewers as rv
from tolsa_console.security import Throttle

CSP = (
    "default-src 'self'; script-src 'self'; style-src 'self'; object-src 'none'; "
    "frame-ancestors 'none'; base-uri 'none'; form-action 'self'"
)


def records_of(ledger: Ledger, admission_id: str) -> list[str]:
    kinds = []
    for line in ledger.export_lines():
        record = json.loads(line)
        if record["type"] == "record" and record["admission"] == admission_id:
            kinds.append(record["kind"])
    return kinds


def decide(client: httpx.Client, admission_id: str, verdict: str, reason: str = "") -> httpx.Response:
    token = csrf_of(client.get("/pending").text)
    return client.post("/decide", data={"csrf": token, "id": admission_id, "verdict": verdict, "reason": reason})


# -- headers and who may see what


@pytest.mark.parametrize("path", ["/signin", "/pending", "/static/console.css", "/static/console.js", "/nowhere"])
def test_every_response_carries_the_security_headers(console: Served, path: str) -> None:
    response = httpx.get(console.url + path)
    assert response.headers["content-security-policy"] == CSP
    assert response.headers["x-content-type-options"] == "nosniff"
    assert response.headers["referrer-policy"] == "no-referrer"


@pytest.mark.parametrize("path", ["/pending", "/pending/list", "/accounts", "/decisions", "/audit", "/audit/heads.jsonl"])
def test_pages_need_a_signed_in_reviewer(console: Served, path: str) -> None:
    escalate(console.ledger, "secret-action")
    response = httpx.get(console.url + path)
    assert response.status_code == 303 and response.headers["location"] == "/signin"
    assert httpx.get(console.url + "/events").status_code == 401


def test_the_session_cookie_is_httponly_and_strict(console: Served) -> None:
    cookie = httpx.get(console.url + "/signin").headers["set-cookie"]
    attributes = [part.strip().lower() for part in cookie.split(";")]
    assert "httponly" in attributes and "samesite=strict" in attributes and "path=/" in attributes
    assert "secure" not in attributes  # plain HTTP on loopback: a Secure cookie would never come back


# -- signing in


@pytest.mark.parametrize(("name", "password"), [
    ("alice", "bob-password-22"),     # another's password
    ("alice", "alice-password-"),     # a prefix
    ("nobody", "alice-password-1"),   # no such reviewer
    ("alice", ""),
])
def test_a_wrong_name_or_password_signs_nobody_in(console: Served, name: str, password: str) -> None:
    with httpx.Client(base_url=console.url) as client:
        page = client.get("/signin")
        response = client.post("/signin", data={"csrf": csrf_of(page.text), "name": name, "password": password})
        assert response.status_code == 401 and "Wrong name or password." in response.text
        assert client.get("/pending").status_code == 303


def test_failed_sign_ins_slow_down_then_lock_out(serve: Callable[..., Served], sqlite_target: str) -> None:
    served = serve(sqlite_target, throttle=Throttle(base_delay_s=0.3, max_delay_s=0.6, lockout_after=4, window_s=60))

    def attempt(name: str, password: str) -> tuple[int, float]:
        with httpx.Client(base_url=served.url, timeout=30) as client:
            token = csrf_of(client.get("/signin").text)
            start = time.monotonic()
            response = client.post("/signin", data={"csrf": token, "name": name, "password": password})
            return response.status_code, time.monotonic() - start

    first, _ = attempt("alice", "wrong password")
    status, second = attempt("alice", "wrong password")
    assert (first, status) == (401, 401) and second >= 0.3
    _, third = attempt("alice", "wrong password")
    assert third >= 0.6
    attempt("alice", "wrong password")  # the fourth failure locks
    assert attempt("alice", "alice-password-1")[0] == 429  # even the right password
    assert attempt("bob", "bob-password-22")[0] == 429  # the same address, another name


def test_sign_ins_sent_at_once_cannot_slip_past_the_lockout(serve: Callable[..., Served], sqlite_target: str) -> None:
    served = serve(sqlite_target, throttle=Throttle(base_delay_s=0.05, max_delay_s=0.1, lockout_after=3, window_s=60))
    clients = [httpx.Client(base_url=served.url, timeout=60) for _ in range(8)]
    served.clients.extend(clients)
    tokens = [csrf_of(client.get("/signin").text) for client in clients]
    barrier = threading.Barrier(len(clients))
    statuses: list[int] = []

    def attempt(client: httpx.Client, token: str) -> None:
        barrier.wait()
        statuses.append(client.post("/signin", data={"csrf": token, "name": "alice", "password": "guess"}).status_code)

    threads = [threading.Thread(target=attempt, args=pair) for pair in zip(clients, tokens)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join(60)
    assert sorted(statuses) == [401] * 3 + [429] * 5


def test_a_success_clears_the_failures(serve: Callable[..., Served], sqlite_target: str) -> None:
    served = serve(sqlite_target, throttle=Throttle(base_delay_s=0.01, lockout_after=3, window_s=60))

    def fail() -> None:
        with httpx.Client(base_url=served.url) as client:
            response = client.post("/signin", data={"csrf": csrf_of(client.get("/signin").text),
                                                    "name": "alice", "password": "x"})
            assert response.status_code == 401

    fail()
    fail()
    sign_in(served, "alice")
    fail()
    fail()  # four failures in all, but only two since the success: not locked out
    sign_in(served, "alice")


def test_an_expired_session_is_signed_out(serve: Callable[..., Served], sqlite_target: str) -> None:
    lifetime = 5.0  # long enough for the sign-in and two pages on a loaded machine
    served = serve(sqlite_target, session_hours=lifetime / 3600)
    admission = escalate(served.ledger)
    client = sign_in(served, "alice")
    signed_in = time.monotonic()  # the session was issued before this
    token = csrf_of(client.get("/pending").text)
    assert client.get("/pending").status_code == 200
    time.sleep(max(0.0, signed_in + lifetime + 0.3 - time.monotonic()))
    assert client.get("/pending").status_code == 303
    refused = client.post("/decide", data={"csrf": token, "id": admission.id, "verdict": "approve"})
    assert refused.status_code in (303, 403)
    assert served.ledger.admission(admission.id).state == "pending"


def test_signing_out_ends_the_session_even_for_a_copied_cookie(console: Served) -> None:
    client = sign_in(console, "alice")
    copied = dict(client.cookies)
    token = csrf_of(client.get("/pending").text)
    assert client.post("/signout", data={"csrf": token}).status_code == 303
    with httpx.Client(base_url=console.url, cookies=copied) as replay:
        assert replay.get("/pending").status_code == 303


def test_a_removed_reviewer_is_signed_out_at_the_next_request(console: Served, reviewers_file: Path) -> None:
    client = sign_in(console, "bob")
    assert client.get("/accounts").status_code == 200
    entries = rv.load(reviewers_file)
    del entries["bob"]
    rv.write(reviewers_file, entries)
    assert client.get("/accounts").status_code == 303


@pytest.mark.parametrize("forge", [
    lambda body, mac: body + "." + "0" * 64,                               # a made-up signature
    lambda body, mac: body.replace(body[:4], body[:3] + "A", 1) + "." + mac,  # the payload changed
    lambda body, mac: body,                                                # no signature
])
def test_a_forged_session_cookie_is_ignored(console: Served, forge: Callable[[str, str], str]) -> None:
    client = sign_in(console, "alice")
    name, value = next(iter(client.cookies.items()))
    body, mac = value.split(".")
    with httpx.Client(base_url=console.url, cookies={name: forge(body, mac)}) as forged:
        assert forged.get("/pending").status_code == 303


# -- CSRF


@pytest.mark.parametrize("token_from", ["none", "garbage", "another session", "the sign-in form", "before sign-out"])
def test_a_post_without_its_sessions_token_is_refused(console: Served, token_from: str) -> None:
    admission = escalate(console.ledger)
    client = sign_in(console, "alice")
    tokens = {
        "none": None,
        "garbage": "f" * 64,
        "another session": csrf_of(sign_in(console, "bob").get("/pending").text),
        "the sign-in form": csrf_of(httpx.get(console.url + "/signin").text),
    }
    if token_from == "before sign-out":
        stale = csrf_of(client.get("/pending").text)
        client.post("/signout", data={"csrf": stale})
        client = sign_in(console, "alice")
        tokens[token_from] = stale
    form = {"id": admission.id, "verdict": "approve"}
    if tokens[token_from] is not None:
        form["csrf"] = tokens[token_from]  # type: ignore[assignment]
    response = client.post("/decide", data=form)
    assert response.status_code == 403
    assert console.ledger.admission(admission.id).state == "pending"
    assert records_of(console.ledger, admission.id) == ["pending"]


@pytest.mark.parametrize("headers", [
    {"origin": "http://evil.example"},
    {"origin": "http://127.0.0.1.evil.example"},
    {"sec-fetch-site": "cross-site"},
    {"sec-fetch-site": "same-site", "origin": "null"},
])
def test_a_post_from_another_site_is_refused(console: Served, headers: dict[str, str]) -> None:
    admission = escalate(console.ledger)
    client = sign_in(console, "alice")
    token = csrf_of(client.get("/pending").text)
    response = client.post("/decide", data={"csrf": token, "id": admission.id, "verdict": "approve"}, headers=headers)
    assert response.status_code == 403
    assert console.ledger.admission(admission.id).state == "pending"


def test_sign_in_needs_the_forms_token(console: Served) -> None:
    with httpx.Client(base_url=console.url) as client:
        client.get("/signin")
        response = client.post("/signin", data={"name": "alice", "password": "alice-password-1"})
        assert response.status_code == 403
        assert client.get("/pending").status_code == 303


# -- decisions


def test_approve_and_deny_are_recorded_with_the_reviewers_name(serve: Callable[..., Served], ledger_target: str) -> None:
    served = serve(ledger_target)
    approved, denied = escalate(served.ledger, "act-a"), escalate(served.ledger, "act-d")
    client = sign_in(served, "alice")
    first = decide(client, approved.id, "approve", "looks fine")
    assert first.status_code == 303
    assert f"{approved.id}: approved by you" in client.get(first.headers["location"]).text
    second = decide(client, denied.id, "deny")
    assert f"{denied.id}: denied by you" in client.get(second.headers["location"]).text
    assert served.ledger.admission(approved.id).state == "admitted"
    assert served.ledger.admission(approved.id).decided_by == "alice"
    assert served.ledger.admission(denied.id).state == "denied"
    assert records_of(served.ledger, approved.id) == ["pending", "approved"]
    assert records_of(served.ledger, denied.id) == ["pending", "denied"]
    # The reviewer's reason goes into the decision's record; an empty box is no reason.
    reasons = {
        (body["admission"], body["kind"]): body["reason"]
        for body in (r["body"] for r in map(json.loads, served.ledger.export_lines()) if r["type"] == "record")
        if body["kind"] in ("approved", "denied")
    }
    assert reasons == {(approved.id, "approved"): "looks fine", (denied.id, "denied"): None}
    assert served.ledger.pending() == []
    assert served.ledger.verify().ok


def test_two_reviewers_deciding_at_once_record_one_decision(serve: Callable[..., Served], ledger_target: str) -> None:
    served = serve(ledger_target)
    clients = {"alice": sign_in(served, "alice"), "bob": sign_in(served, "bob")}
    for round_ in range(3):
        admission = escalate(served.ledger, f"race-{round_}")
        tokens = {name: csrf_of(client.get("/pending").text) for name, client in clients.items()}
        verdicts = {"alice": "approve", "bob": "deny"}
        barrier = threading.Barrier(2)
        answers: dict[str, httpx.Response] = {}

        def post(name: str) -> None:
            barrier.wait()
            answers[name] = clients[name].post("/decide", data={
                "csrf": tokens[name], "id": admission.id, "verdict": verdicts[name],
            })

        threads = [threading.Thread(target=post, args=(name,)) for name in clients]
        for thread in threads:
            thread.start()
        for thread in threads:
            thread.join(60)
        assert {name: r.status_code for name, r in answers.items()} == {"alice": 303, "bob": 303}
        kinds = records_of(served.ledger, admission.id)
        assert kinds[0] == "pending" and len(kinds) == 2 and kinds[1] in ("approved", "denied")
        winner = served.ledger.admission(admission.id).decided_by
        assert winner in clients
        loser = "bob" if winner == "alice" else "alice"
        verb = kinds[1]
        assert {"approve": "approved", "deny": "denied"}[verdicts[winner]] == verb
        loser_page = clients[loser].get(answers[loser].headers["location"]).text
        assert f"{admission.id}: already {verb} by {winner}" in loser_page
        winner_page = clients[winner].get(answers[winner].headers["location"]).text
        assert f"{admission.id}: {verb} by you" in winner_page
    assert served.ledger.verify().ok


@pytest.mark.parametrize("verdict", ["approve", "deny"])
def test_a_withdrawn_escalation_is_no_error(console: Served, verdict: str) -> None:
    admission = escalate(console.ledger)
    client = sign_in(console, "alice")
    token = csrf_of(client.get("/pending").text)
    admission.release()
    response = client.post("/decide", data={"csrf": token, "id": admission.id, "verdict": verdict})
    assert response.status_code == 303
    assert "withdrawn by its worker" in client.get(response.headers["location"]).text
    assert records_of(console.ledger, admission.id) == ["pending", "withdrawn"]


def test_a_tampered_certificate_is_never_approved(serve: Callable[..., Served], ledger_target: str) -> None:
    served = serve(ledger_target)
    admission = escalate(served.ledger)
    store_runner(ledger_target)(
        "UPDATE admissions SET certificate = replace(certificate, '\"scope\":0.25', '\"scope\":0.95') WHERE id = ?",
        admission.id,
    )
    client = sign_in(served, "alice")
    page = client.get("/pending").text
    assert "Cannot be approved: its certificate does not match its recorded hash" in page
    assert 'value="approve"' not in page
    refused = decide(client, admission.id, "approve")
    assert refused.status_code == 409
    assert served.ledger.admission(admission.id).state == "pending"
    assert decide(client, admission.id, "deny").status_code == 303
    assert served.ledger.admission(admission.id).state == "denied"


@pytest.mark.parametrize(("form", "status"), [
    ({"id": "adm-does-not-exist", "verdict": "approve"}, 404),
    ({"id": "", "verdict": "approve"}, 404),
    ({"verdict": "approve"}, 404),
    ({"id": "ID", "verdict": "settle"}, 400),
    ({"id": "ID", "verdict": "approve", "reason": "x" * 501}, 409),
])
def test_bad_decisions_are_refused_and_change_nothing(console: Served, form: dict[str, str], status: int) -> None:
    admission = escalate(console.ledger)
    client = sign_in(console, "alice")
    token = csrf_of(client.get("/pending").text)
    data = {k: v.replace("ID", admission.id) for k, v in form.items()}
    assert client.post("/decide", data={"csrf": token, **data}).status_code == status
    assert console.ledger.admission(admission.id).state == "pending"


# -- what the pages show


def test_the_pending_page_shows_what_a_reviewer_needs(console: Served) -> None:
    call = ToolCall.of("files", "delete_tree", {"path": "/srv/data"})
    older = escalate(console.ledger, "act-old")
    costly = console.ledger.admit(ACCOUNT, SimpleAction("act-costly", "billing-bot", [StateDelta("scope_score", 1.0, 0.9)]),
                                  cost=95.0, tool_call=call)
    assert costly.state == "pending"
    page = sign_in(console, "alice").get("/pending").text
    assert page.index(costly.id) < page.index(older.id)  # newest first
    for shown in ("billing-bot", "act-costly", "delete_tree", "files", call.arguments_sha256,
                  "would bring spending to 96% of the budget", "Regime change detected", "min", "left",
                  "scope score 0.25 of 1: a wide reach", costly.certificate.decided_at):
        assert shown in page, shown


def test_accounts_show_spent_reserved_and_the_window(console: Served) -> None:
    with console.ledger.admit(ACCOUNT, SimpleAction("ok", "bot", [StateDelta("scope_score", 1.0, 0.95)]), cost=30.0):
        pass
    escalate(console.ledger)
    page = sign_in(console, "alice").get("/accounts").text
    assert "30.00 / 1.00 / 100.00" in page
    assert 'class="spent" x="0" y="0" width="30.0"' in page
    assert 'class="reserved" x="30.0" y="0" width="1.0"' in page
    assert "2 of 50 per 60 s" in page


def test_accounts_show_the_budget_period_and_a_closed_account(console: Served) -> None:
    ledger = console.ledger
    ledger.open_account("monthly", 100.0, 50.0, 60.0, budget_period="month")
    ledger.admit("monthly", SimpleAction("m", "bot", [StateDelta("scope_score", 1.0, 0.95)]), cost=5.0).settle(40.0)
    ledger.close_account("monthly", by="ops")
    page = sign_in(console, "alice").get("/accounts").text
    row = page.split('<th scope="row">monthly')[1].split("</tr>")[0]
    period_start_ns = ledger.account("monthly").period_start_ns
    assert period_start_ns is not None
    start = time.strftime("%Y-%m-%d", time.gmtime(period_start_ns // 10**9))
    assert "(closed)" in row and f"this month, since {start} UTC" in row
    assert "40.00 / 0.00 / 100.00" in row and 'class="spent" x="0" y="0" width="40.0"' in row
    assert "(closed)" not in page.split(f'<th scope="row">{ACCOUNT}')[1].split("</tr>")[0]


def test_decisions_filter_and_page(console: Served) -> None:
    for i in range(30):
        with console.ledger.admit(ACCOUNT, SimpleAction(f"a{i}", f"bot-{i % 3}", [StateDelta("scope_score", 1.0, 0.95)]),
                                  cost=0.1):
            pass
    client = sign_in(console, "alice")
    everything = client.get("/decisions").text
    assert "61 records" in everything and "page 1 of 2" in everything  # opened + 30 admitted + 30 settled
    bot1 = client.get("/decisions", params={"agent": "bot-1", "kind": "admitted"}).text
    assert "10 records" in bot1 and "bot-0" not in bot1.split("<tbody>")[1]
    second = client.get("/decisions", params={"page": 2}).text
    assert "page 2 of 2" in second and "<td>opened</td>" in second  # the oldest record comes last


def test_audit_verifies_and_offers_the_heads(serve: Callable[..., Served], ledger_target: str) -> None:
    served = serve(ledger_target)
    admission = escalate(served.ledger)
    client = sign_in(served, "alice")
    token = csrf_of(client.get("/audit").text)
    assert "ok: 2 records in 1 chain" in client.post("/audit/verify", data={"csrf": token}).text
    heads = client.get("/audit/heads.jsonl")
    assert "attachment" in heads.headers["content-disposition"]
    assert heads.text.splitlines() == list(served.ledger.export_lines(heads_only=True))
    store_runner(ledger_target)("UPDATE admissions SET cost = 0.5 WHERE id = ?", admission.id)
    assert "FAILED" in client.post("/audit/verify", data={"csrf": token}).text
    assert client.post("/audit/verify", data={}).status_code == 403


def test_a_connection_password_is_never_shown(serve: Callable[..., Served], pg_url: str) -> None:
    secret = "hunter2-not-shown"
    target = pg_url + ("&" if "?" in pg_url else "?") + f"password={secret}"
    served = serve(target)
    escalate(served.ledger)
    client = sign_in(served, "alice")
    for path in ("/pending", "/accounts", "/decisions", "/audit", "/pending/list"):
        page = client.get(path)
        assert page.status_code == 200 and secret not in page.text


def test_the_event_stream_announces_a_new_escalation(console: Served) -> None:
    client = sign_in(console, "alice")
    with client.stream("GET", "/events", timeout=20) as stream:
        assert stream.headers["content-type"].startswith("text/event-stream")
        lines = stream.iter_lines()
        changes = 0
        started = None
        for line in lines:
            if line.startswith("event: change"):
                changes += 1
                if changes == 1:
                    started = time.monotonic()
                    escalate(console.ledger)
                else:
                    break
        assert changes == 2 and started is not None and time.monotonic() - started < 5


@pytest.mark.parametrize("end", ["removed from the reviewers file", "console stopping"])
def test_the_event_stream_ends_with_the_reviewer_or_the_console(console: Served, reviewers_file: Path, end: str) -> None:
    client = sign_in(console, "bob")
    with client.stream("GET", "/events", timeout=20) as stream:
        lines = stream.iter_lines()
        assert next(line for line in lines if line.startswith("event: change"))
        if end == "console stopping":
            console.app.close_streams()
        else:
            entries = rv.load(reviewers_file)
            del entries["bob"]
            rv.write(reviewers_file, entries)
            escalate(console.ledger)  # wakes the stream, which finds bob gone
        started = time.monotonic()
        rest = list(lines)  # the server closes the stream
        assert time.monotonic() - started < 5
        assert sum(line.startswith("event: change") for line in rest) <= 1
