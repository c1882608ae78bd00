"""The console in a real browser (headless Chromium through Selenium) over a real ledger: a
reviewer signs in, escalations appear without a reload, and Approve and Deny reach the workers
waiting on them."""

from __future__ import annotations

import shutil
import threading
import time
from collections.abc import Callable, Iterator
from pathlib import Path
from typing import Any

import pytest
from selenium import webdriver
from selenium.common.exceptions import StaleElementReferenceException
from selenium.webdriver.chrome.service import Service
from selenium.webdriver.common.by import By
from selenium.webdriver.remote.webelement import WebElement
from selenium.webdriver.support.expected_conditions import staleness_of
from selenium.webdriver.support.ui import WebDriverWait

from tolsa_ledger import Ledger

from conftest import Served, escalate

SCREENSHOTS = Path(__file__).resolve().parents[2] / "build" / "console-screenshots"
HOSTILE_ID = "act-<script>window.__xss=1</script>\"'&amp;"


@pytest.fixture(scope="module")
def browser() -> Iterator[webdriver.Chrome]:
    binary, driver = shutil.which("chromium"), shutil.which("chromedriver")
    # tools/devenv installs both; a browser test that cannot run fails rather than passing unseen.
    assert binary is not None and driver is not None, "chromium and chromedriver are not installed"
    options = webdriver.ChromeOptions()
    options.binary_location = binary
    for argument in ("--headless=new", "--no-sandbox", "--disable-dev-shm-usage", "--window-size=1280,1400"):
        options.add_argument(argument)
    options.set_capability("goog:loggingPrefs", {"browser": "ALL"})
    chrome = webdriver.Chrome(options=options, service=Service(driver))
    try:
        yield chrome
    finally:
        chrome.quit()


class Worker(threading.Thread):
    """A worker process's part, in a thread with its own connection: admits an action that
    escalates, then waits for a person's decision."""

    def __init__(self, target: str, action_id: str) -> None:
        super().__init__(daemon=True)
        self.ledger = Ledger.connect(target)
        self.admission = escalate(self.ledger, action_id)
        self.result: str | None = None

    def run(self) -> None:
        try:
            self.result = self.admission.wait(timeout=60)
        finally:
            self.ledger.close()


def wait_for(browser: webdriver.Chrome, condition: object, seconds: float = 30) -> WebElement:
    # The list is replaced under the reader at each live update: a stale element is read again.
    wait = WebDriverWait(browser, seconds, ignored_exceptions=[StaleElementReferenceException])
    return wait.until(condition)  # type: ignore[arg-type]


def item(browser: webdriver.Chrome, admission_id: str) -> WebElement:
    return wait_for(browser, lambda b: (b.find_elements(By.CSS_SELECTOR, f'article[data-id="{admission_id}"]') or [None])[0])


def click(browser: webdriver.Chrome, admission_id: str, selector: str) -> None:
    """Clicks a button of an escalation's form, found again if a live update replaced it."""

    def clicked(b: webdriver.Chrome) -> bool:
        item(b, admission_id).find_element(By.CSS_SELECTOR, selector).click()
        return True

    wait_for(browser, clicked)


def script(browser: webdriver.Chrome, code: str) -> Any:
    return browser.execute_script(code)  # type: ignore[no-untyped-call]


def severe_log(browser: webdriver.Chrome) -> list[dict[str, Any]]:
    """The browser's console errors since the last call: CSP violations, failed loads, exceptions."""
    entries: list[dict[str, Any]] = browser.get_log("browser")  # type: ignore[no-untyped-call]
    return [entry for entry in entries if entry["level"] == "SEVERE"]


def sign_in(browser: webdriver.Chrome, url: str, name: str, password: str) -> None:
    browser.get(url + "/signin")
    browser.find_element(By.NAME, "name").send_keys(name)
    browser.find_element(By.NAME, "password").send_keys(password)
    button = browser.find_element(By.CSS_SELECTOR, "form button[type=submit]")
    button.click()
    wait_for(browser, staleness_of(button))  # the answer's page has replaced the form


def test_a_reviewer_decides_escalations_as_they_arrive(browser: webdriver.Chrome, console: Served) -> None:
    browser.delete_all_cookies()
    sign_in(browser, console.url, "alice", "not her password")
    assert "Wrong name or password." in browser.find_element(By.CSS_SELECTOR, ".error").text
    severe_log(browser)  # drop the refusal's 401 and whatever earlier tests left
    sign_in(browser, console.url, "alice", "alice-password-1")
    wait_for(browser, lambda b: b.find_element(By.ID, "pending-count").text == "0 waiting")
    wait_for(browser, lambda b: "updates by itself" in b.find_element(By.ID, "live-state").text)
    script(browser, "window.__sameDocument = true;")

    # An escalation arrives while the page is open: it shows without a reload, its hostile id as text.
    first = Worker(console.target, HOSTILE_ID)
    first.start()
    shown = item(browser, first.admission.id)
    assert script(browser, "return window.__sameDocument === true")
    assert shown.find_element(By.CSS_SELECTOR, ".action-id").text == HOSTILE_ID
    assert script(browser, "return window.__xss === undefined")
    assert "scope score 0.25 of 1: a wide reach" in shown.text
    SCREENSHOTS.mkdir(parents=True, exist_ok=True)
    assert browser.save_screenshot(str(SCREENSHOTS / "pending.png"))

    # A reason being written survives the next live update.
    shown.find_element(By.NAME, "reason").send_keys("checked with the data owner")
    second = Worker(console.target, "act-second")
    second.start()
    item(browser, second.admission.id)
    assert script(browser, "return window.__sameDocument === true")
    reason = item(browser, first.admission.id).find_element(By.NAME, "reason")
    assert reason.get_attribute("value") == "checked with the data owner"

    click(browser, first.admission.id, "button.approve")
    wait_for(browser, lambda b: f"{first.admission.id}: approved by you" in b.find_element(By.CSS_SELECTOR, ".notice").text)
    first.join(30)
    assert first.result == "admitted"

    click(browser, second.admission.id, "button.deny")
    wait_for(browser, lambda b: f"{second.admission.id}: denied by you" in b.find_element(By.CSS_SELECTOR, ".notice").text)
    second.join(30)
    assert second.result == "denied"
    assert browser.find_element(By.ID, "pending-count").text == "0 waiting"
    assert console.ledger.admission(first.admission.id).decided_by == "alice"

    # No page broke the content security policy, loaded something missing, or threw.
    for path in ("/accounts", "/decisions", "/audit"):
        browser.get(console.url + path)
    assert severe_log(browser) == []


def test_a_page_left_open_past_its_session_goes_to_sign_in(browser: webdriver.Chrome, serve: Callable[..., Served],
                                                          sqlite_target: str) -> None:
    lifetime = 8.0  # long enough to sign in and see the page live on a loaded machine
    served = serve(sqlite_target, session_hours=lifetime / 3600)
    browser.delete_all_cookies()
    sign_in(browser, served.url, "bob", "bob-password-22")
    signed_in = time.monotonic()  # the session was issued before this
    wait_for(browser, lambda b: "updates by itself" in b.find_element(By.ID, "live-state").text)
    # The session ends; the next change's refresh finds it gone and the page leaves for sign-in.
    time.sleep(max(0.0, signed_in + lifetime + 0.3 - time.monotonic()))
    escalate(served.ledger, "after-expiry")
    wait_for(browser, lambda b: b.current_url.endswith("/signin"), 20)
    assert "after-expiry" not in browser.page_source
