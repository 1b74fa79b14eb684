// The phone app: signs in once, lists the account's computers, sends editing operations over one
// WebSocket in the phone role and shows each one's outcome and latency. Once paired with a
// computer (a pairing link from its QR code), every operation to it is sealed (seal.mjs) and so
// is its acknowledgement; the relay carries what it cannot read.
import sodium from "libsodium-wrappers";
import * as seal from "./seal.mjs";

// What the app keeps in the origin's localStorage.
const Stored = {
  refreshToken: "heron.refreshToken", // the sign-in, renewed (and rotated) at each start
  phoneKey: "heron.phoneKey",         // this phone's long-term key pair, base64url
  desktops: "heron.desktops",         // computers used or paired: session, name, key, counter
  session: "heron.session",           // the session chosen last
};
const DefaultSession = "dev";
const RetryFirstMs = 1000, RetryMostMs = 15_000;
const PauseMs = 1500;
const PairingWaitMs = 20_000;
const DesktopsEveryMs = 20_000;
const DamagedLink = "This pairing link is damaged. Show a new code on your computer and scan it again.";
const RefusedPairing = "This pairing code has expired or was already used. Show a new one on your computer.";

const $ = (id) => document.getElementById(id);
const sodiumReady = sodium.ready.then(() => true, () => false);

// ---- storage

function load(key, fallback) {
  try {
    const text = localStorage.getItem(key);
    return text === null ? fallback : JSON.parse(text);
  } catch {
    return fallback;
  }
}
function keep(key, value) {
  if (value === null || value === undefined) localStorage.removeItem(key);
  else localStorage.setItem(key, JSON.stringify(value));
}

const desktops = new Map(load(Stored.desktops, []).map((d) => [d.sessionId, d]));
function remember(sessionId, fields) {
  const d = { ...(desktops.get(sessionId) ?? { sessionId, counter: 0 }), ...fields };
  desktops.set(sessionId, d);
  keep(Stored.desktops, [...desktops.values()]);
  return d;
}

function phoneKeyPair() {
  const stored = load(Stored.phoneKey, null);
  if (stored) {
    return { publicKey: seal.fromBase64url(sodium, stored.publicKey), privateKey: seal.fromBase64url(sodium, stored.privateKey) };
  }
  const pair = sodium.crypto_kx_keypair();
  keep(Stored.phoneKey, { publicKey: seal.toBase64url(sodium, pair.publicKey), privateKey: seal.toBase64url(sodium, pair.privateKey) });
  return pair;
}

// ---- what the user sees and hears

function setState(state, text) {
  $("state").dataset.state = state;
  $("state-text").textContent = text;
}
function announce(text) {
  $("announce").textContent = text;
}
function note(id, text, bad = false) {
  const el = $(id);
  el.textContent = text ?? "";
  el.className = bad ? "note bad" : "note";
  el.hidden = !text;
}

// ---- sign-in

const tokens = { access: null, refresh: load(Stored.refreshToken, null) };

async function postJson(path, body) {
  const res = await fetch(path, { method: "POST", headers: { "content-type": "application/json" }, body: JSON.stringify(body) });
  let answer = {};
  try { answer = await res.json(); } catch { /* not JSON */ }
  return { res, answer };
}

function signedInWith(answer) {
  tokens.access = answer.accessToken;
  tokens.refresh = answer.refreshToken;
  keep(Stored.refreshToken, tokens.refresh);
}

// A new access token from the refresh token: "ok", "refused" (sign in again) or "unreachable".
// One refresh at a time across the app's windows: a refresh token presented twice signs the
// phone out.
async function renewSignIn() {
  const renew = async () => {
    tokens.refresh = load(Stored.refreshToken, null);
    if (!tokens.refresh) return "refused";
    try {
      const { res, answer } = await postJson("/auth/refresh", { refreshToken: tokens.refresh });
      if (res.status === 401 || res.status === 400) {
        keep(Stored.refreshToken, null);
        return "refused";
      }
      if (!res.ok) return "unreachable";
      signedInWith(answer);
      return "ok";
    } catch {
      return "unreachable";
    }
  };
  return navigator.locks ? navigator.locks.request("heron-refresh", renew) : renew();
}

function showSignIn(message) {
  for (const id of ["computers", "dictation", "operations", "outcomes"]) $(id).hidden = true;
  $("signin").hidden = false;
  note("signin-note", message, true);
  setState("closed", "not signed in");
  $("email").focus();
}

async function signIn(event) {
  event.preventDefault();
  let outcome;
  try {
    outcome = await postJson("/login", { email: $("email").value.trim(), password: $("password").value, deviceType: "phone" });
  } catch {
    note("signin-note", "The server did not answer: check the phone's connection and try again.", true);
    return;
  }
  const { res, answer } = outcome;
  if (res.ok) {
    signedInWith(answer);
    $("password").value = "";
    $("signin").hidden = true;
    await signedIn();
  } else if (res.status === 429) {
    const wait = res.headers.get("retry-after");
    note("signin-note", `Too many failed attempts: wait ${wait || "a few"} s and try again.`, true);
  } else if (res.status === 401) {
    note("signin-note", "Wrong account or password.", true);
  } else {
    note("signin-note", `Sign-in failed (${res.status}).`, true);
  }
}

function signOut() {
  keep(Stored.refreshToken, null);
  tokens.access = tokens.refresh = null;
  disconnect();
  showSignIn();
}

// ---- computers

const online = new Map();  // session id -> host name, from the server
let current = null;        // the chosen session id
let desktopsTimer = null;

async function refreshDesktops(retried = false) {
  let res;
  try {
    res = await fetch("/desktops", { headers: { authorization: `Bearer ${tokens.access}` } });
  } catch {
    note("desktops-note", "Could not ask the server which computers are on.");
    return;
  }
  if (res.status === 401 && !retried && (await renewSignIn()) === "ok") return refreshDesktops(true);
  if (!res.ok) {
    note("desktops-note", `Could not ask the server which computers are on (${res.status}).`);
    return;
  }
  const { desktops: list } = await res.json();
  online.clear();
  for (const d of list) online.set(d.sessionId, d.hostname);
  if (online.get(current)) remember(current, { hostname: online.get(current) });
  note("desktops-note", null);
  renderDesktops();
}

function desktopName(sessionId) {
  return online.get(sessionId) || desktops.get(sessionId)?.hostname || sessionId;
}

function renderDesktops() {
  const list = $("desktops");
  const sessions = [...new Set([...online.keys(), ...desktops.keys()])].sort();
  list.replaceChildren(...sessions.map((sessionId) => {
    const isOnline = online.has(sessionId);
    const paired = Boolean(desktops.get(sessionId)?.desktopKey);
    const button = document.createElement("button");
    button.type = "button";
    button.dataset.session = sessionId;
    button.setAttribute("aria-pressed", String(sessionId === current));
    const name = document.createElement("span");
    name.textContent = `${desktopName(sessionId)}${desktopName(sessionId) === sessionId ? "" : ` (${sessionId})`}${paired ? " · paired" : ""}`;
    const state = document.createElement("span");
    state.className = isOnline ? "online" : "offline";
    state.textContent = isOnline ? "online" : "offline";
    button.append(name, " ", state);
    button.addEventListener("click", () => choose(sessionId));
    const li = document.createElement("li");
    li.append(button);
    return li;
  }));
  if (!sessions.length) note("desktops-note", "No computer of this account is connected. Start Heron on your computer and sign in there.");
  const paired = current && desktops.get(current)?.desktopKey;
  note("sealing", !current ? null : paired
    ? "Paired: what you send to this computer is sealed end to end; the server cannot read it."
    : "Not paired: the server can read what you send. On your computer, choose “Pair a phone…” in Heron's menu and scan its code.");
}

function choose(sessionId) {
  current = sessionId;
  keep(Stored.session, sessionId);
  $("session").value = sessionId;
  renderDesktops();
  connect(sessionId);
}

// ---- the connection

let socket = null, retryTimer = null, retryMs = RetryFirstMs, lostOnce = false;
const pending = new Map();  // the op id the relay sees -> what was sent

function socketUrl(sessionId) {
  const scheme = location.protocol === "https:" ? "wss:" : "ws:";
  const query = new URLSearchParams({ role: "phone", sessionId, token: tokens.access ?? "" });
  return `${scheme}//${location.host}/ws?${query}`;
}

function disconnect() {
  clearTimeout(retryTimer);
  if (socket) {
    socket.onclose = null;
    socket.close();
    socket = null;
  }
}

function connect(sessionId) {
  disconnect();
  const ws = new WebSocket(socketUrl(sessionId));
  socket = ws;
  let opened = false;
  setState("connecting", lostOnce ? "reconnecting…" : `connecting to ${desktopName(sessionId)}…`);
  ws.onopen = () => {
    opened = true;
    retryMs = RetryFirstMs;
    setState("connected", `connected, session ${sessionId}`);
    if (lostOnce) announce("Reconnected.");
    lostOnce = false;
  };
  ws.onmessage = (event) => received(event.data);
  ws.onclose = async () => {
    if (socket !== ws) return;
    $("desktop").textContent = "receiver: unknown";
    for (const [id, p] of pending) {
      if (p.kind !== "pair") showOutcome(p, "error", null, "the connection dropped before an answer");
      pending.delete(id);
    }
    // Refused before it opened: the access token may have run out.
    if (!opened) {
      const renewed = await renewSignIn();
      if (socket !== ws) return;
      if (renewed === "refused") {
        socket = null;
        showSignIn("Your sign-in ran out: sign in again.");
        return;
      }
    }
    lostOnce = true;
    const seconds = Math.round(retryMs / 1000);
    setState("closed", `connection lost, reconnecting in ${seconds} s`);
    announce(`Connection lost. Reconnecting in ${seconds} seconds.`);
    retryTimer = setTimeout(() => connect(sessionId), retryMs);
    retryMs = Math.min(retryMs * 2, RetryMostMs);
  };
}

function reconnectNow() {
  if (current && tokens.access && (!socket || socket.readyState === WebSocket.CLOSED)) {
    retryMs = RetryFirstMs;
    connect(current);
  }
}

function randomId(prefix) {
  return `${prefix}-${seal.toBase64url(sodium, crypto.getRandomValues(new Uint8Array(9)))}`;
}

// ---- operations

let opCounter = 0;
function newOpId() {
  opCounter += 1;
  return `phone-${Date.now().toString(36)}-${opCounter}-${Math.random().toString(36).slice(2, 8)}`;
}

function describe(op) {
  switch (op.kind) {
    case "insert": return `Insert “${op.text.length > 40 ? `${op.text.slice(0, 40)}…` : op.text}”`;
    case "backspace": return `Delete ${op.count} ${op.scope === "word" ? "word" : "character"}${op.count === 1 ? "" : "s"}`;
    case "newLine": return "New line";
    case "newParagraph": return "New paragraph";
    case "nextField": return "Next field";
    case "previousField": return "Previous field";
    case "clearField": return "Clear field";
    default: return op.kind;
  }
}

const StatusWords = { injected: "done", failed: "failed", denied: "refused", no_target: "no text field", error: "error" };

function addEntry(realId, op) {
  const li = document.createElement("li");
  li.dataset.opId = realId;
  const what = Object.assign(document.createElement("span"), { className: "what", textContent: describe(op) });
  const outcome = Object.assign(document.createElement("span"), { className: "outcome", textContent: "sending…" });
  const latency = Object.assign(document.createElement("span"), { className: "latency" });
  const id = Object.assign(document.createElement("span"), { className: "id", textContent: realId });
  li.append(what, " ", outcome, " ", latency, " ", id);
  $("log").prepend(li);
  return li;
}

function showOutcome(p, status, latencyMs, why) {
  const li = p.entry;
  li.className = status;
  li.querySelector(".outcome").textContent = why ? `${status}: ${why}` : status;
  li.querySelector(".latency").textContent = typeof latencyMs === "number" ? `${latencyMs} ms` : "";
  const spoken = StatusWords[status] ?? status;
  announce(`${describe(p.op)}: ${spoken}${why ? `, ${why}` : ""}${typeof latencyMs === "number" ? `, ${latencyMs} milliseconds` : ""}.`);
}

async function send(op) {
  if (!socket || socket.readyState !== WebSocket.OPEN) {
    announce("Not connected: nothing was sent.");
    note("desktops-note", "Not connected: nothing was sent.", true);
    return;
  }
  const realId = newOpId();
  const entry = addEntry(realId, op);
  const desktop = desktops.get(current);
  if (!desktop?.desktopKey) {
    pending.set(realId, { kind: "plain", realId, op, entry });
    socket.send(JSON.stringify({ type: "op", opId: realId, op }));
    return;
  }
  if (!(await sodiumReady)) {
    showOutcome({ op, entry }, "error", null, "sealing is unavailable in this browser; nothing was sent");
    return;
  }
  const phone = phoneKeyPair();
  const desktopKey = seal.fromBase64url(sodium, desktop.desktopKey);
  const parties = { phone: phone.publicKey, desktop: desktopKey };
  const keys = seal.phoneChannel(sodium, phone, desktopKey);
  // Each counter above the last, kept before the box leaves; the clock as a floor keeps it above
  // what the computer has seen even if this phone's record of it was lost.
  const counter = Math.max((desktop.counter ?? 0) + 1, Date.now());
  remember(current, { counter });
  const box = seal.seal(sodium, keys.toDesktop, seal.ToDesktop, counter, parties, JSON.stringify({ opId: realId, op }));
  if (!box) {
    showOutcome({ op, entry }, "error", null, "too long to send; nothing was sent");
    return;
  }
  const relayId = randomId("r");
  pending.set(relayId, { kind: "sealed", realId, op, entry, counter, keys, parties });
  socket.send(JSON.stringify({
    type: "op", opId: relayId,
    op: { kind: "sealed", v: 1, phone: seal.toBase64url(sodium, phone.publicKey), n: counter, box: seal.toBase64url(sodium, box) },
  }));
}

function acknowledged(msg) {
  const p = pending.get(msg.opId);
  if (!p) return;
  pending.delete(msg.opId);
  if (p.kind === "pair") return pairingAnswered(p, msg);
  if (p.kind === "plain") return showOutcome(p, msg.status, msg.latencyMs);
  if (typeof msg.box !== "string") {
    return showOutcome(p, msg.status, null, msg.status === "denied" ? "your computer refused it (pair again if this persists)" : "answer not sealed");
  }
  let inner = null;
  try {
    const text = seal.open(sodium, p.keys.toPhone, seal.ToPhone, p.counter, p.parties, seal.fromBase64url(sodium, msg.box));
    inner = text === null ? null : JSON.parse(text);
  } catch { /* not a box */ }
  if (!inner || inner.opId !== p.realId) return showOutcome(p, "error", null, "the answer could not be verified");
  showOutcome(p, inner.status, inner.latencyMs);
}

function received(data) {
  let msg;
  try {
    msg = JSON.parse(data);
  } catch {
    return;
  }
  if (msg.type === "desktop.ack") {
    acknowledged(msg);
  } else if (msg.type === "desktop.status") {
    $("desktop").textContent = msg.connected ? "receiver: connected" : "receiver: not connected to this session";
    if (msg.connected) {
      online.set(current, online.get(current) ?? null);
      remember(current, online.get(current) ? { hostname: online.get(current) } : {});
    } else {
      online.delete(current);
    }
    renderDesktops();
    if (msg.connected && pairing && !pairing.opId) sendPairing();
    else if (!msg.connected && pairing && !pairing.opId) pairingText("Waiting for your computer: keep Heron running there with its pairing code shown.");
  } else if (msg.type === "error") {
    const p = typeof msg.opId === "string" ? pending.get(msg.opId) : null;
    if (!p) return;
    pending.delete(msg.opId);
    if (p.kind === "pair") pairingFailed(`Pairing failed: ${msg.message}.`);
    else showOutcome(p, "error", null, msg.message);
  }
}

// ---- pairing

// The pairing link's fragment, taken off the address bar at once: it holds a one-time secret.
function takePairingLink() {
  const params = new URLSearchParams(location.hash.slice(1));
  if (params.get("pair") !== "1") return null;
  history.replaceState(null, "", location.pathname + location.search);
  return { session: params.get("session"), key: params.get("key"), secret: params.get("secret"), opId: null, timer: null };
}
let pairing = takePairingLink();

// Connects to the link's session; the request goes out once its computer is there.
function beginPairing() {
  if (!pairing.session) return pairingFailed(DamagedLink);
  $("sas").hidden = true;
  $("pairing-choice").hidden = true;
  pairingText("Connecting to your computer…");
  choose(pairing.session);
}

function pairingText(text) {
  $("pairing").hidden = false;
  $("pairing-text").textContent = text;
}

function pairingFailed(text) {
  if (pairing) clearTimeout(pairing.timer);
  pairing = null;
  $("sas").hidden = true;
  $("pairing-choice").hidden = true;
  pairingText(text);
  announce(text);
}

function phoneName() {
  const ua = navigator.userAgent;
  const kind = /iPhone/.test(ua) ? "iPhone" : /iPad/.test(ua) ? "iPad" : /Android/.test(ua) ? "Android phone" : "Phone";
  return `${kind} (Heron app)`;
}

async function sendPairing() {
  const link = pairing;
  link.opId = randomId("pair");
  if (!(await sodiumReady)) return pairingFailed("Pairing is not possible: this browser cannot run the encryption.");
  let desktopKey, secret;
  try {
    desktopKey = seal.fromBase64url(sodium, link.key);
    secret = seal.fromBase64url(sodium, link.secret);
  } catch { /* checked below */ }
  if (desktopKey?.length !== 32 || secret?.length !== 16) return pairingFailed(DamagedLink);
  const phone = phoneKeyPair();
  const parties = { phone: phone.publicKey, desktop: desktopKey };
  const key = seal.phonePairingKey(sodium, phone, desktopKey, secret);
  const box = seal.seal(sodium, key, seal.ToDesktop, 0, parties, JSON.stringify({ name: phoneName() }));
  pending.set(link.opId, { kind: "pair", link, parties, secret, phone, desktopKey });
  socket.send(JSON.stringify({
    type: "op", opId: link.opId,
    op: { kind: "pair", v: 1, phone: seal.toBase64url(sodium, phone.publicKey), box: seal.toBase64url(sodium, box) },
  }));
  pairingText("Pairing…");
  link.timer = setTimeout(() => {
    pending.delete(link.opId);
    pairingFailed("Your computer did not answer the pairing. Show a new code on your computer and scan it again.");
  }, PairingWaitMs);
}

function pairingAnswered(p, msg) {
  clearTimeout(p.link.timer);
  let answer = null;
  if (msg.status === "injected" && typeof msg.box === "string") {
    try {
      const keys = seal.phoneChannel(sodium, p.phone, p.desktopKey);
      answer = JSON.parse(seal.open(sodium, keys.toPhone, seal.ToPhone, 0, p.parties, seal.fromBase64url(sodium, msg.box)));
    } catch { /* not the computer's answer */ }
  }
  if (answer?.paired !== true) return pairingFailed(RefusedPairing);
  const known = desktops.get(p.link.session);
  const sameKey = known?.desktopKey === p.link.key;
  remember(p.link.session, { desktopKey: p.link.key, pairedAt: new Date().toISOString(), counter: sameKey ? known.counter : 0 });
  pairing = null;
  const sas = seal.shortAuthenticationString(sodium, p.parties, p.secret);
  $("sas").textContent = sas;
  $("sas").hidden = false;
  $("pairing-choice").hidden = false;
  pairingText("Paired. Compare with the number on your computer: they must be the same.");
  announce(`Paired. Compare with the number on your computer: ${sas.split("").join(" ")}.`);
  renderDesktops();
  $("pairing-title").tabIndex = -1;
  $("pairing-title").focus();
}

function pairingChecked(match) {
  $("pairing-choice").hidden = true;
  $("sas").hidden = true;
  if (match) {
    $("pairing").hidden = true;
    announce("Pairing confirmed.");
    $("dictate").focus();
    return;
  }
  remember(current, { desktopKey: null });
  renderDesktops();
  pairingText("Not paired: the numbers differed, so someone may be between this phone and your computer. Forget this phone on your computer too, then pair again.");
}

// ---- dictation and the editing buttons

const textBox = $("text");
let pauseTimer = null, composing = false, lastSentEndsWord = false;

function count() {
  const n = Number.parseInt($("count").value, 10);
  return Number.isFinite(n) && n > 0 ? n : 1;
}

function insert(text) {
  if (text === "") return;
  send({ kind: "insert", text });
}

function sendTextBox({ fromPause }) {
  clearTimeout(pauseTimer);
  let text = textBox.value;
  if (fromPause) {
    // Text that continues what the last pause sent gets the space the emptied box lost.
    if (!text.trim()) return;
    if (lastSentEndsWord && /^[\p{L}\p{N}]/u.test(text)) text = ` ${text}`;
    lastSentEndsWord = /[^\s]$/.test(text);
  }
  insert(text);
  if (fromPause || $("clear-after").checked) textBox.value = "";
}

function schedulePauseSend() {
  clearTimeout(pauseTimer);
  if ($("send-on-pause").checked && !composing) pauseTimer = setTimeout(() => sendTextBox({ fromPause: true }), PauseMs);
}

const operations = {
  "insert": () => sendTextBox({ fromPause: false }),
  "backspace-char": () => send({ kind: "backspace", scope: "char", count: count() }),
  "backspace-word": () => send({ kind: "backspace", scope: "word", count: count() }),
  "newLine": () => send({ kind: "newLine" }),
  "newParagraph": () => send({ kind: "newParagraph" }),
  "nextField": () => send({ kind: "nextField" }),
  "previousField": () => send({ kind: "previousField" }),
  "clearField": () => send({ kind: "clearField" }),
};

// Speech recognition where the browser has it; otherwise the keyboard's own dictation into the
// text box, sent when the speaker pauses.
function setUpDictation() {
  const Recognition = window.SpeechRecognition || window.webkitSpeechRecognition;
  const dictate = $("dictate");
  $("send-on-pause").checked = !Recognition;
  $("auto-send").closest("label").hidden = !Recognition;
  if (!Recognition) {
    dictate.disabled = true;
    note("dictate-note", "This browser has no speech recognition: tap the text box and use your keyboard's microphone key; what you say is sent when you pause.");
    return;
  }
  let recognition = null, phrases = 0;
  dictate.addEventListener("click", () => {
    if (recognition) {
      recognition.stop();
      return;
    }
    recognition = new Recognition();
    recognition.continuous = true;
    recognition.interimResults = false;
    recognition.lang = navigator.language || "en-US";
    phrases = 0;
    recognition.onresult = (event) => {
      for (let i = event.resultIndex; i < event.results.length; i++) {
        if (!event.results[i].isFinal) continue;
        const phrase = event.results[i][0].transcript.trim();
        if (!phrase) continue;
        const text = phrases > 0 ? ` ${phrase}` : phrase;
        phrases += 1;
        if ($("auto-send").checked) insert(text);
        else textBox.value += textBox.value ? ` ${phrase}` : phrase;
      }
    };
    recognition.onerror = (event) => {
      const hint = event.error === "not-allowed" ? " (microphone access refused; browsers allow it only on https pages)" : "";
      note("dictate-note", `Dictation stopped: ${event.error}${hint}`, true);
    };
    recognition.onend = () => {
      recognition = null;
      dictate.classList.remove("listening");
      dictate.textContent = "Dictate";
      dictate.setAttribute("aria-pressed", "false");
    };
    try {
      recognition.start();
      note("dictate-note", null);
      dictate.classList.add("listening");
      dictate.textContent = "Stop dictating";
      dictate.setAttribute("aria-pressed", "true");
    } catch (e) {
      recognition = null;
      note("dictate-note", `Dictation could not start: ${e.message}`, true);
    }
  });
}

// ---- updates of the app itself

async function setUpWorker() {
  if (!("serviceWorker" in navigator)) return;
  let accepted = false;
  navigator.serviceWorker.addEventListener("controllerchange", () => {
    if (accepted) location.reload();
  });
  let registration;
  try {
    registration = await navigator.serviceWorker.register("/sw.js", { updateViaCache: "none" });
  } catch {
    return;
  }
  if (!registration) return;
  const offer = (worker) => {
    $("update").hidden = false;
    $("update-reload").onclick = () => {
      accepted = true;
      worker.postMessage({ type: "take-update" });
    };
  };
  if (registration.waiting && navigator.serviceWorker.controller) offer(registration.waiting);
  registration.addEventListener("updatefound", () => {
    const worker = registration.installing;
    worker?.addEventListener("statechange", () => {
      if (worker.state === "installed" && navigator.serviceWorker.controller) offer(worker);
    });
  });
  navigator.serviceWorker.ready.then(() => { document.documentElement.dataset.worker = "ready"; });
  document.addEventListener("visibilitychange", () => {
    if (document.visibilityState === "visible") registration.update().catch(() => {});
  });
}

// ---- start

async function signedIn() {
  for (const id of ["computers", "dictation", "operations", "outcomes"]) $(id).hidden = false;
  await refreshDesktops();
  clearInterval(desktopsTimer);
  desktopsTimer = setInterval(() => { if (document.visibilityState === "visible") refreshDesktops(); }, DesktopsEveryMs);
  if (pairing) {
    beginPairing();
    return;
  }
  choose(load(Stored.session, null) ?? [...online.keys()][0] ?? DefaultSession);
  $("dictate").disabled ? textBox.focus() : $("dictate").focus();
}

function wire() {
  for (const button of document.querySelectorAll("button[data-op]")) {
    button.addEventListener("click", () => operations[button.dataset.op]());
  }
  $("signin-form").addEventListener("submit", signIn);
  $("sign-out").addEventListener("click", signOut);
  $("connect").addEventListener("click", () => choose($("session").value.trim() || DefaultSession));
  $("session").addEventListener("keydown", (e) => { if (e.key === "Enter") choose($("session").value.trim() || DefaultSession); });
  $("update-later").addEventListener("click", () => { $("update").hidden = true; });
  $("pairing-match").addEventListener("click", () => pairingChecked(true));
  $("pairing-differ").addEventListener("click", () => pairingChecked(false));
  textBox.addEventListener("input", schedulePauseSend);
  textBox.addEventListener("compositionstart", () => { composing = true; clearTimeout(pauseTimer); });
  textBox.addEventListener("compositionend", () => { composing = false; schedulePauseSend(); });
  window.addEventListener("online", reconnectNow);
  // A pairing link opened while the app is already open.
  window.addEventListener("hashchange", () => {
    const link = takePairingLink();
    if (!link) return;
    pairing = link;
    if (tokens.access) beginPairing();
  });
  document.addEventListener("visibilitychange", () => { if (document.visibilityState === "visible") reconnectNow(); });
  $("cert-help").hidden = location.protocol !== "https:";
}

// Signed in from an earlier visit: renew the sign-in, or ask for it.
async function resume() {
  if (!tokens.refresh) {
    showSignIn(pairing ? "Sign in to pair this phone with your computer." : null);
    return;
  }
  setState("connecting", "signing in…");
  const renewed = await renewSignIn();
  if (renewed === "refused") {
    showSignIn("Your sign-in ran out: sign in again.");
  } else if (renewed === "unreachable") {
    setState("closed", "the server did not answer; retrying");
    setTimeout(resume, RetryMostMs);
  } else {
    await signedIn();
  }
}

wire();
setUpDictation();
setUpWorker();
resume();
