// Live update of the pending list: the server's /events stream says when the ledger changed,
// and the list is fetched again. Everything else works without this script.
"use strict";
(function () {
  const list = document.getElementById("pending-list");
  if (!list || !window.EventSource) return;
  const state = document.getElementById("live-state");
  let busy = false;
  let again = false;

  // Keep an item whose reason is being written: replacing it would lose the text.
  function keptItems() {
    const kept = new Map();
    for (const item of list.querySelectorAll("article.escalation")) {
      const reason = item.querySelector("textarea[name=reason]");
      if (item.contains(document.activeElement) || (reason && reason.value)) kept.set(item.dataset.id, item);
    }
    return kept;
  }

  async function refresh() {
    if (busy) { again = true; return; }
    busy = true;
    try {
      const response = await fetch("/pending/list", { credentials: "same-origin", cache: "no-store" });
      if (response.status === 401 || response.redirected) { window.location.assign("/signin"); return; }
      if (!response.ok) return;
      const fresh = document.createElement("template");
      fresh.innerHTML = await response.text();
      const kept = keptItems();
      for (const item of fresh.content.querySelectorAll("article.escalation")) {
        const old = kept.get(item.dataset.id);
        if (old) item.replaceWith(old);
      }
      list.replaceChildren(fresh.content);
      list.dataset.refreshed = String(Date.now());
    } catch (err) {
      // The stream reconnects by itself; the next change refreshes the list.
    } finally {
      busy = false;
      if (again) { again = false; refresh(); }
    }
  }

  const source = new EventSource("/events");
  source.addEventListener("change", refresh);
  source.addEventListener("open", function () { if (state) state.textContent = "The list updates by itself."; });
  source.addEventListener("error", function () { if (state) state.textContent = "Live update interrupted; retrying."; });
})();
