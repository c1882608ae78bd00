"""The console's web application: Starlette routes over a ``Ledger``, pages from Jinja2
templates, its own stylesheet and script, nothing from another host.

Every page but the sign-in form needs a signed-in reviewer who is still in the reviewers file.
Every POST needs the CSRF token of its session and, when the browser sends an Origin, our own.
The ledger's calls block: they run in worker threads.
"""

from __future__ import annotations

import asyncio
import contextlib
import logging
import secrets
import time
from collections.abc import AsyncIterator, Awaitable, Callable
from dataclasses import dataclass
from pathlib import Path
from typing import TYPE_CHECKING, Any

import jinja2
from starlette.applications import Starlette
from starlette.concurrency import run_in_threadpool
from starlette.datastructures import FormData
from starlette.exceptions import HTTPException
from starlette.requests import Request
from starlette.responses import PlainTextResponse, RedirectResponse, Response, StreamingResponse
from starlette.routing import Mount, Route
from starlette.staticfiles import StaticFiles
from starlette.templating import Jinja2Templates
from starlette.types import ASGIApp, Message, Receive, Scope, Send

from tolsa_ledger import InvalidInput, Ledger, LedgerError, UnknownAdmission

from . import describe, review
from .reviewers import MAX_PASSWORD_LENGTH, Reviewers
from .security import SESSION_COOKIE, Session, Sessions, Throttle

if TYPE_CHECKING:  # imported when asked for: prometheus_client and httpx are needed by them alone
    from .metrics import Metrics
    from .notify import NotifyConfig

log = logging.getLogger("tolsa_console")

_HERE = Path(__file__).parent

CSP = (
    "default-src 'self'; script-src 'self'; style-src 'self'; object-src 'none'; "
    "frame-ancestors 'none'; base-uri 'none'; form-action 'self'"
)
SECURITY_HEADERS = [
    (b"content-security-policy", CSP.encode()),
    (b"x-content-type-options", b"nosniff"),
    (b"referrer-policy", b"no-referrer"),
    (b"x-frame-options", b"DENY"),
    (b"cross-origin-opener-policy", b"same-origin"),
]
POLL_SECONDS = 0.5
KEEPALIVE_SECONDS = 15.0


class SecurityHeaders:
    """Adds the security headers to every response, pages, files and errors alike; pages are
    not to be kept by any cache."""

    def __init__(self, app: ASGIApp, *, tls: bool) -> None:
        self.app = app
        self.tls = tls
        self.on_close: list[Callable[[], None]] = []

    def close_streams(self) -> None:
        """Ends the open event streams: call it when the server is told to stop."""
        for close in self.on_close:
            close()

    async def __call__(self, scope: Scope, receive: Receive, send: Send) -> None:
        if scope["type"] != "http":
            await self.app(scope, receive, send)
            return
        static = str(scope.get("path", "")).startswith("/static/")

        async def send_with_headers(message: Message) -> None:
            if message["type"] == "http.response.start":
                headers = list(message.get("headers", []))
                headers.extend(SECURITY_HEADERS)
                if not static:
                    headers.append((b"cache-control", b"no-store"))
                if self.tls:
                    headers.append((b"strict-transport-security", b"max-age=31536000"))
                message = {**message, "headers": headers}
            await send(message)

        await self.app(scope, receive, send_with_headers)


class Watcher:
    """One task per process reads the ledger's pending ids and chain lengths while any page
    listens, and wakes every listening stream when they change. It reads them when the ledger
    reports a change (on PostgreSQL, the server reports every escalation and every decision on
    one: the pending list's changes) and at the latest every `interval_s` (0.5 s), which on
    SQLite, where nothing is reported, is how changes are found."""

    def __init__(self, ledger: Ledger, interval_s: float = POLL_SECONDS) -> None:
        self.ledger = ledger
        self.interval_s = interval_s
        self.version = 0
        self.listeners = 0
        self._seen: object = None
        self._changed = asyncio.Event()
        self._loop: asyncio.AbstractEventLoop | None = None
        self.closing = False

    def _fingerprint(self) -> object:
        try:
            pending = sorted(a.id for a in self.ledger.pending())
            heads = sorted((h.account, h.length, h.hash) for h in self.ledger.heads())
            return (tuple(pending), tuple(heads))
        except LedgerError as err:
            return ("unavailable", type(err).__name__)

    async def run(self) -> None:
        self._loop = asyncio.get_running_loop()
        # Watched from the start, pages or none: what changes meanwhile is read once one listens.
        with self.ledger.changes() as changes:
            while True:
                if self.listeners:
                    seen = await run_in_threadpool(self._fingerprint)
                    if seen != self._seen:
                        self._seen = seen
                        self.version += 1
                        self._wake()
                try:
                    await changes.wait_async(self.interval_s)
                except LedgerError:  # closed under us: the console is stopping
                    await asyncio.sleep(self.interval_s)

    def _wake(self) -> None:
        changed, self._changed = self._changed, asyncio.Event()
        changed.set()

    def close(self) -> None:
        """Ends every stream (from any thread): a server stopping need not wait for them."""
        self.closing = True
        if self._loop is not None and not self._loop.is_closed():
            with contextlib.suppress(RuntimeError):
                self._loop.call_soon_threadsafe(self._wake)

    async def next_change(self, version: int, timeout_s: float) -> int:
        if self.version == version:
            with contextlib.suppress(TimeoutError):
                await asyncio.wait_for(self._changed.wait(), timeout_s)
        return self.version


@dataclass
class Console:
    ledger: Ledger
    target: str
    reviewers: Reviewers
    sessions: Sessions
    throttle: Throttle
    tls: bool
    watcher: Watcher
    metrics: Metrics | None = None

    @property
    def cookie_name(self) -> str:
        # Under TLS the __Host- prefix makes the browser refuse the cookie from anywhere else.
        return f"__Host-{SESSION_COOKIE}" if self.tls else SESSION_COOKIE


def _console(request: Request) -> Console:
    console: Console = request.app.state.console
    return console


def _session(request: Request) -> Session | None:
    console = _console(request)
    return console.sessions.decode(request.cookies.get(console.cookie_name))


def _reviewer(request: Request) -> tuple[Session, str] | None:
    """The signed-in reviewer, who must still be in the reviewers file."""
    session = _session(request)
    if session is None or session.name is None:
        return None
    if not _console(request).reviewers.exists(session.name):
        return None
    return session, session.name


def _set_session(response: Response, console: Console, session: Session) -> None:
    response.set_cookie(
        console.cookie_name, console.sessions.encode(session),
        max_age=max(1, int(session.expires - time.time())), path="/",
        secure=console.tls, httponly=True, samesite="strict",
    )


def _same_origin(request: Request) -> bool:
    """Whether a POST came from our own pages, as far as the browser says: Sec-Fetch-Site
    names the sender's site, Origin our own scheme and host ("null" under our no-referrer
    policy). Neither is sent by every client; the CSRF token guards regardless."""
    if request.headers.get("sec-fetch-site", "same-origin") not in ("same-origin", "none"):
        return False
    origin = request.headers.get("origin")
    if origin is None or origin == "null":
        return True
    host = request.headers.get("host", "")
    return origin in (f"http://{host}", f"https://{host}")


async def _form(request: Request) -> FormData:
    try:
        return await request.form(max_files=0, max_fields=8, max_part_size=8192)
    except HTTPException:
        raise
    except Exception:
        raise HTTPException(400, "the form could not be read") from None


def _field(form: FormData, name: str) -> str:
    value = form.get(name)
    return value if isinstance(value, str) else ""


async def _checked_post(request: Request) -> tuple[FormData, Session | None]:
    """The form of a POST whose CSRF token belongs to the request's session (any session,
    signed in or not); 403 otherwise."""
    if not _same_origin(request):
        raise HTTPException(403, "this form was sent from another site")
    form = await _form(request)
    session = _session(request)
    if not _console(request).sessions.csrf_ok(session, form.get("csrf")):
        raise HTTPException(403, "the form's token is missing or stale: reload the page and try again")
    return form, session


def _page(request: Request, name: str, context: dict[str, Any], status_code: int = 200) -> Response:
    templates: Jinja2Templates = request.app.state.templates
    console = _console(request)
    signed = _reviewer(request)
    base = {
        "reviewer": signed[1] if signed else None,
        "csrf": console.sessions.csrf_token(signed[0]) if signed else "",
        "target": describe.shown_target(console.target),
        "page": "",
    }
    return templates.TemplateResponse(request, name, {**base, **context}, status_code=status_code)


def _to_signin() -> Response:
    return RedirectResponse("/signin", status_code=303)


type Handler = Callable[[Request, Session, str], Awaitable[Response]]


def signed_in(handler: Handler) -> Callable[[Request], Awaitable[Response]]:
    async def endpoint(request: Request) -> Response:
        who = _reviewer(request)
        if who is None:
            return _to_signin()
        try:
            return await handler(request, *who)
        except LedgerError as err:
            log.warning("ledger call failed: %s", err)
            return _page(request, "error.html", {"message": "The ledger could not be read just now; try again."}, 503)

    return endpoint


# -- sign in and out


async def signin_form(request: Request) -> Response:
    if _reviewer(request) is not None:
        return RedirectResponse("/pending", status_code=303)
    return await _signin_page(request, None, 200)


async def _signin_page(request: Request, error: str | None, status: int, name: str = "") -> Response:
    console = _console(request)
    session = _session(request)
    if session is None or session.name is not None:
        session = console.sessions.new(None)
    response = _page(request, "signin.html", {
        "error": error, "name": name, "signin_csrf": console.sessions.csrf_token(session),
    }, status)
    _set_session(response, console, session)
    return response


async def signin(request: Request) -> Response:
    console = _console(request)
    if not _same_origin(request):
        raise HTTPException(403, "this form was sent from another site")
    form = await _form(request)
    session = _session(request)
    if not console.sessions.csrf_ok(session, form.get("csrf")):
        return await _signin_page(request, "The form had expired. Please sign in again.", 403)
    name, password = _field(form, "name")[:64], _field(form, "password")[:MAX_PASSWORD_LENGTH + 1]
    address = request.client.host if request.client else "?"
    keys = [f"name:{name}", f"addr:{address}"]
    delay = console.throttle.attempt(keys)
    if delay is None:
        return await _signin_page(
            request, "Too many failed sign-ins for this name or address. Try again later.", 429, name
        )
    await asyncio.sleep(delay)
    if not await run_in_threadpool(console.reviewers.check, name, password):
        log.warning("failed sign-in for %r from %s", name, address)
        return await _signin_page(request, "Wrong name or password.", 401, name)
    console.throttle.succeeded(keys)
    if session is not None:
        console.sessions.revoke(session)  # a new id after sign-in: nobody can plant one
    response = RedirectResponse("/pending", status_code=303)
    _set_session(response, console, console.sessions.new(name))
    return response


async def signout(request: Request) -> Response:
    _, session = await _checked_post(request)
    console = _console(request)
    if session is not None:
        console.sessions.revoke(session)
    response = _to_signin()
    response.delete_cookie(console.cookie_name, path="/", secure=console.tls, httponly=True, samesite="strict")
    return response


# -- pages


@signed_in
async def pending_page(request: Request, session: Session, name: str) -> Response:
    console = _console(request)
    notice = None
    decided = request.query_params.get("decided")
    if decided:
        try:
            admission = await run_in_threadpool(console.ledger.admission, decided)
            outcome = review.Outcome(admission.id, admission.state, admission.decided_by, False)
            notice = f"{admission.id}: {review.outcome_words(outcome, name)}"
        except (UnknownAdmission, InvalidInput):
            notice = None
    items = await run_in_threadpool(review.pending_items, console.ledger)
    return _page(request, "pending.html", {"items": items, "notice": notice, "page": "pending"})


@signed_in
async def pending_list(request: Request, session: Session, name: str) -> Response:
    items = await run_in_threadpool(review.pending_items, _console(request).ledger)
    return _page(request, "_pending_list.html", {"items": items})


async def decide_post(request: Request) -> Response:
    form, _ = await _checked_post(request)
    who = _reviewer(request)
    if who is None:
        return _to_signin()
    name = who[1]
    console = _console(request)
    admission_id, verdict, reason = _field(form, "id"), _field(form, "verdict"), _field(form, "reason")
    if verdict not in ("approve", "deny"):
        raise HTTPException(400, "the verdict is approve or deny")
    try:
        outcome = await run_in_threadpool(review.decide, console.ledger, admission_id, verdict == "approve", name, reason)
    except (UnknownAdmission, InvalidInput):
        return _page(request, "error.html", {"message": "There is no such admission."}, 404)
    except review.DecisionRefused as err:
        return _page(request, "error.html", {"message": str(err)}, 409)
    except LedgerError as err:
        log.warning("decision on %s failed: %s", admission_id, err)
        return _page(request, "error.html", {"message": "The ledger did not take the decision; nothing was recorded. Try again."}, 503)
    log.info("%s %s by %s (%s)", admission_id, outcome.state, name, "taken" if outcome.took_it else "already decided")
    return RedirectResponse(f"/pending?decided={outcome.admission_id}", status_code=303)


async def events(request: Request) -> Response:
    who = _reviewer(request)
    if who is None:
        return PlainTextResponse("sign in first", status_code=401)
    session, name = who
    watcher, reviewers = _console(request).watcher, _console(request).reviewers

    async def stream() -> AsyncIterator[str]:
        watcher.listeners += 1
        try:
            version = watcher.version
            yield "retry: 2000\n\n"
            yield f"event: change\ndata: {version}\n\n"  # what changed before the stream opened
            while not watcher.closing and time.time() < session.expires and reviewers.exists(name):
                now = await watcher.next_change(version, KEEPALIVE_SECONDS)
                if now != version:
                    version = now
                    yield f"event: change\ndata: {version}\n\n"
                else:
                    yield ": still here\n\n"
        finally:
            watcher.listeners -= 1

    return StreamingResponse(stream(), media_type="text/event-stream", headers={"x-accel-buffering": "no"})


@signed_in
async def accounts_page(request: Request, session: Session, name: str) -> Response:
    views = await run_in_threadpool(review.account_views, _console(request).ledger)
    return _page(request, "accounts.html", {"accounts": views, "page": "accounts"})


@signed_in
async def decisions_page(request: Request, session: Session, name: str) -> Response:
    q = request.query_params
    account, kind, agent = q.get("account", "")[:256], q.get("kind", "")[:64], q.get("agent", "")[:256]
    try:
        number = int(q.get("page", "1"))
    except ValueError:
        number = 1
    page = await run_in_threadpool(review.event_page, _console(request).ledger, account, kind, agent, number)
    return _page(request, "decisions.html", {
        "view": page, "account": account, "kind": kind, "agent": agent, "page": "decisions",
    })


@signed_in
async def audit_page(request: Request, session: Session, name: str) -> Response:
    heads = await run_in_threadpool(_console(request).ledger.heads)
    return _page(request, "audit.html", {"heads": heads, "report": None, "page": "audit"})


async def audit_verify(request: Request) -> Response:
    await _checked_post(request)
    return await _audit_verified(request)


@signed_in
async def _audit_verified(request: Request, session: Session, name: str) -> Response:
    ledger = _console(request).ledger
    report = await run_in_threadpool(ledger.verify)
    metrics = _console(request).metrics
    if metrics is not None:
        metrics.verified(report.ok)
    heads = await run_in_threadpool(ledger.heads)
    return _page(request, "audit.html", {"heads": heads, "report": report, "page": "audit"})


@signed_in
async def audit_heads(request: Request, session: Session, name: str) -> Response:
    lines = await run_in_threadpool(lambda: list(_console(request).ledger.export_lines(heads_only=True)))
    stamp = time.strftime("%Y%m%dT%H%M%SZ", time.gmtime())
    return Response(
        "".join(line + "\n" for line in lines), media_type="application/x-ndjson",
        headers={"content-disposition": f'attachment; filename="ledger-heads-{stamp}.jsonl"'},
    )


async def home(request: Request) -> Response:
    return RedirectResponse("/pending" if _reviewer(request) else "/signin", status_code=303)


async def http_error(request: Request, exc: Exception) -> Response:
    assert isinstance(exc, HTTPException)
    if exc.status_code in (404, 405):
        return PlainTextResponse(exc.detail, status_code=exc.status_code)
    return _page(request, "error.html", {"message": exc.detail}, exc.status_code)


def create_app(
    ledger: Ledger,
    reviewers: Reviewers,
    *,
    target: str,
    tls: bool = False,
    session_hours: float = 8.0,
    session_key: bytes | None = None,
    throttle: Throttle | None = None,
    poll_seconds: float = POLL_SECONDS,
    metrics: bool = False,
    notify: NotifyConfig | None = None,
) -> SecurityHeaders:
    """The console over `ledger` (which the caller opens and closes), for the reviewers of
    `reviewers`; `target` is what the ledger was opened from, shown without any password.
    `metrics` serves /metrics (without sign-in); `notify` sends webhooks (``NotifyError`` when
    its secret or state file cannot be used)."""
    env = jinja2.Environment(
        loader=jinja2.PackageLoader("tolsa_console", "templates"),
        autoescape=True,  # every template, whatever its name
        undefined=jinja2.StrictUndefined,
    )
    templates = Jinja2Templates(env=env)
    collected = None
    if metrics:
        from .metrics import Metrics

        collected = Metrics(ledger)
    notifier = None
    if notify is not None:
        from .notify import Notifier

        notifier = Notifier(ledger, notify)
    console = Console(
        ledger=ledger, target=target, reviewers=reviewers,
        sessions=Sessions(session_key or secrets.token_bytes(32), session_hours * 3600.0),
        throttle=throttle or Throttle(), tls=tls, watcher=Watcher(ledger, poll_seconds),
        metrics=collected,
    )

    @contextlib.asynccontextmanager
    async def lifespan(app: Starlette) -> AsyncIterator[None]:
        tasks = [asyncio.create_task(console.watcher.run())]
        if notifier is not None:
            tasks.append(asyncio.create_task(notifier.run()))
        try:
            yield
        finally:
            for task in tasks:
                task.cancel()
            for task in tasks:
                with contextlib.suppress(asyncio.CancelledError):
                    await task
            if notifier is not None:
                notifier.close()

    app = Starlette(
        routes=[
            Route("/", home),
            Route("/signin", signin_form, methods=["GET"]),
            Route("/signin", signin, methods=["POST"]),
            Route("/signout", signout, methods=["POST"]),
            Route("/pending", pending_page),
            Route("/pending/list", pending_list),
            Route("/decide", decide_post, methods=["POST"]),
            Route("/events", events),
            Route("/accounts", accounts_page),
            Route("/decisions", decisions_page),
            Route("/audit", audit_page),
            Route("/audit/verify", audit_verify, methods=["POST"]),
            Route("/audit/heads.jsonl", audit_heads),
            Mount("/static", StaticFiles(directory=_HERE / "static"), name="static"),
            # Scrapers cannot sign in: served only when asked for (it shows names and amounts).
            *([Route("/metrics", console.metrics.endpoint)] if console.metrics is not None else []),
        ],
        exception_handlers={HTTPException: http_error},
        lifespan=lifespan,
        max_body_size=64 * 1024,
    )
    app.state.console = console
    app.state.notifier = notifier
    app.state.templates = templates
    outer = SecurityHeaders(app, tls=tls)
    outer.on_close.append(console.watcher.close)
    return outer
