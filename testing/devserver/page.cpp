/*
 * Serves the demo page, whose script drives the whole demo from the browser. pair posts
 * /demo/pair, polls /demo/state until paired, then signs the agent in and lists its scanners. Each
 * call to the agent goes through request, which posts /demo/call and polls /demo/replies for that
 * id. scan shows each page as its reply arrives and posts it to the agent's data port, and
 * followEvents polls /demo/events for the upload outcomes.
 */
#include "testing/devserver/devserver.h"

namespace qp_testing::devserver {

// Plain DOM calls only; every text from the agent or the server goes in through textContent.
const std::string& PageHTML() {
  // A function-local static, built once on first call and shared by every request. The raw-string
  // delimiter lets the script hold quotes and parentheses. request polls every 150 ms and awaits
  // onReply for each non-final reply in turn, so a page's upload is posted before the next page is
  // handled. A final reply whose data is an object holding only Msg is thrown: {"Msg":"busy"}
  // rejects with "busy", while {"Msg":"x","Id":1} is returned as data. getJSON fails on a non-2xx
  // status or any body carrying message, which is how offThread's errors, sent with status 200,
  // reach the page.
  static const std::string page = R"html(<!doctype html>
<html lang="en">
<head>
<meta charset="utf-8">
<title>Quillpost demo</title>
<style>
  body { font: 15px/1.4 system-ui, sans-serif; margin: 2rem auto; max-width: 60rem; padding: 0 1rem; color: #222; }
  h1 { font-size: 1.4rem; }
  section { border: 1px solid #ddd; border-radius: 6px; padding: .8rem 1rem; margin: 1rem 0; }
  button { font: inherit; padding: .3rem .9rem; }
  #pages { display: flex; flex-wrap: wrap; gap: 1rem; list-style: none; padding: 0; }
  #pages li { width: 12rem; }
  #pages img { width: 100%; border: 1px solid #ccc; background: #fafafa; }
  .status { font-size: .85rem; }
  .error { color: #b00020; }
  code { background: #f4f4f4; padding: 0 .3rem; }
</style>
</head>
<body>
<h1>Quillpost demo</h1>
<p>A stand-in for the Vantorium web app: pair the agent running on this computer, sign it in, scan and file the pages.</p>

<section>
  <button id="pair">Pair with Quillpost</button>
  <span id="pair-state">Not paired.</span>
</section>

<section>
  <label>Scanner <select id="scanner" disabled></select></label>
  <button id="scan" disabled>Scan</button>
  <span id="scan-state"></span>
</section>

<ol id="pages"></ol>

<script>
"use strict";
const $ = (id) => document.getElementById(id);
const sleep = (ms) => new Promise((done) => setTimeout(done, ms));
const uploads = new Map();   // upload id -> status element
const outcomes = new Map();  // upload id -> outcome seen before its page was shown
let eventsSeen = 0;

function say(el, text, isError) {
  el.textContent = text;
  el.classList.toggle("error", !!isError);
}

async function getJSON(path, options) {
  const r = await fetch(path, options);
  const body = await r.json().catch(() => ({}));
  if (!r.ok || body.message) throw new Error(body.message || r.statusText);
  return body;
}

function postJSON(path, value) {
  return getJSON(path, { method: "POST", headers: { "Content-Type": "application/json" }, body: JSON.stringify(value) });
}

// Sends one request to the agent and hands each reply to onReply; resolves with the final reply's data.
async function request(method, args, onReply) {
  const { id } = await postJSON("/demo/call", { method, args });
  let seen = 0;
  for (;;) {
    const { replies } = await getJSON("/demo/replies?id=" + encodeURIComponent(id));
    for (; seen < replies.length; seen++) {
      const reply = replies[seen];
      if (reply.kind === "final") {
        // A failed request's final reply is an object holding only its message.
        const d = reply.data;
        if (d && typeof d === "object" && !Array.isArray(d) && Object.keys(d).length === 1 && "Msg" in d) {
          throw new Error(d.Msg);
        }
        return reply.data;
      }
      if (onReply) await onReply(reply);
    }
    await sleep(150);
  }
}

async function pair() {
  $("pair").disabled = true;
  try {
    const answer = await postJSON("/demo/pair", {});
    say($("pair-state"), "Pairing code " + answer.code + " - waiting for the agent...");
    if (answer.error) say($("pair-state"), answer.error + " Open this link with Quillpost: " + answer.link, true);
    let state;
    for (;;) {
      state = await getJSON("/demo/state");
      if (state.paired) break;
      await sleep(200);
    }
    say($("pair-state"), "Paired. Signing in...");
    const signedIn = await request("SetSession", [state.server, state.token, state.org, navigator.userAgent, false]);
    if (signedIn !== true) throw new Error("the agent refused the sign-in");
    say($("pair-state"), "Paired and signed in.");
    window.demoDocument = state.document;
    const scanners = await request("GetScanners", []);
    const select = $("scanner");
    select.replaceChildren();
    for (const s of scanners || []) {
      const option = document.createElement("option");
      option.value = s.Id;
      option.textContent = s.Name;
      select.append(option);
    }
    select.disabled = $("scan").disabled = select.options.length === 0;
    if (select.options.length === 0) say($("scan-state"), "No scanners found.", true);
    followEvents();
  } catch (e) {
    say($("pair-state"), "Pairing failed: " + e.message, true);
    $("pair").disabled = false;
  }
}

function showOutcome(id, outcome) {
  const el = uploads.get(id);
  if (!el) {
    outcomes.set(id, outcome);
    return;
  }
  if (outcome.Error) say(el, "Upload failed: " + outcome.Error, true);
  else say(el, "Uploaded.");
  el.dataset.outcome = outcome.Error ? "failed" : "uploaded";
}

// Upload outcomes come back from the agent as events named after the upload id.
async function followEvents() {
  for (;;) {
    try {
      const { events } = await getJSON("/demo/events");
      for (; eventsSeen < events.length; eventsSeen++) {
        const e = events[eventsSeen];
        if (e && typeof e === "object" && e.Broadcast && e.Broadcast !== "console") showOutcome(e.Broadcast, e);
      }
    } catch (e) {
      // The server went away; keep trying.
    }
    await sleep(300);
  }
}

async function uploadPage(page, status) {
  const address = new URL(page.Url);
  const target = address.origin + "/upload?docid=" + window.demoDocument + "&key=" + encodeURIComponent(page.Key) +
      "&t=" + encodeURIComponent(address.searchParams.get("t"));
  const r = await fetch(target, { method: "POST" });
  const text = await r.text();
  if (!r.ok) throw new Error(text || r.statusText);
  uploads.set(text, status);
  say(status, "Queued for upload...");
  if (outcomes.has(text)) showOutcome(text, outcomes.get(text));
}

async function scan() {
  $("scan").disabled = true;
  say($("scan-state"), "Scanning...");
  let count = 0;
  try {
    await request("StartScan", ["", $("scanner").value, ""], async (reply) => {
      if (reply.kind !== "page" || !reply.data) return;
      count++;
      const page = reply.data;
      const item = document.createElement("li");
      const img = document.createElement("img");
      img.alt = "Page " + count;
      const caption = document.createElement("div");
      caption.textContent = "Page " + count + (page.Barcodes && page.Barcodes.length ? " - " + page.Barcodes.join(", ") : "");
      const status = document.createElement("div");
      status.className = "status";
      item.append(img, caption, status);
      $("pages").append(item);
      if (page.Url) img.src = page.Url;
      else if (page.Content) img.src = "data:image/jpeg;base64," + page.Content;
      try {
        if (page.Url) await uploadPage(page, status);
        else say(status, "Not uploaded: the agent has no data port.", true);
      } catch (e) {
        say(status, "Upload refused: " + e.message, true);
      }
    });
    say($("scan-state"), count + (count === 1 ? " page scanned." : " pages scanned."));
  } catch (e) {
    say($("scan-state"), "Scan failed: " + e.message, true);
  }
  $("scan").disabled = false;
}

$("pair").addEventListener("click", pair);
$("scan").addEventListener("click", scan);
</script>
</body>
</html>
)html";
  // uploadPage builds its target from the page Url's origin and t parameter, plus demoDocument and
  // the page Key; the response text is the upload id. An outcome event can arrive before that id
  // is recorded, so showOutcome keeps it in outcomes and uploadPage replays it. Events named
  // "console" are skipped. A page without Url shows its base64 Content and is not uploaded. Each
  // status element's data-outcome ends as "uploaded" or "failed".
  return page;
}

}  // namespace qp_testing::devserver
