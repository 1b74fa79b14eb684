// Sign-in page script.
//
// The shell injects the page bridge as the global `heron` before this module runs:
//   heron.invoke(command, args) -> Promise: resolves with the command's result, rejects with the
//                                  command's error text (a string).
//   heron.listen(event, callback): calls callback(payload) for each shell event of that name, with
//                                  the event's JSON payload as a value.
// Commands used: `bootstrap` (no arguments; result `{signed_in, email, pairing, tray}`, pairing
// being null, an offer, or `{paired: {name, sas}}`, tray false when the desktop shows no tray
// icon), `do_login` (`{email, password}`; result null), `pair_phone` (no arguments; result a pairing
// offer), `pairing_close`, `sign_out` and `quit` (no arguments). Events used: "auth:changed" (true or false), "pairing:offer" (an
// offer: `{qr: {size, modules}, expires_in_ms}`) and "pairing:paired" (`{name, sas}`).

const bridge = globalThis.heron;
const invoke = bridge && typeof bridge.invoke === "function" ? bridge.invoke.bind(bridge) : null;

if (!invoke) {
  const message = document.createElement("pre");
  message.textContent =
    "The receiver's page bridge is not available, so this page cannot sign you in.\n" +
    "Quit the receiver from its tray menu and start it again.";
  message.style.color = "#ef4444";
  message.style.padding = "24px";
  document.body.replaceChildren(message);
  throw new Error("heron page bridge missing");
}

const form = document.getElementById("login-form");
const email = document.getElementById("email");
const password = document.getElementById("password");
const button = document.getElementById("signin-btn");
const error = document.getElementById("error");

// Where the desktop shows no tray icon, the tray menu's place is this window: signed in, it shows
// the account with Pair a phone, Sign out and Quit; signed out, the form offers Quit.
let noTray = false;
let signedIn = false;

invoke("bootstrap")
  .then((state) => {
    if (state && typeof state.email === "string" && state.email !== "") {
      email.value = state.email;
    }
    noTray = Boolean(state && state.tray === false);
    signedIn = Boolean(state && state.signed_in);
    showSignIn();
    if (state && state.pairing) {
      if (state.pairing.paired) showPaired(state.pairing.paired);
      else showOffer(state.pairing);
    }
  })
  .catch((e) => console.error("bootstrap failed", e));

// One sign-in at a time: set from submitting until do_login's answer is in.
let signingIn = false;

// The page lives as long as the window and is never reloaded: after a sign-out the form has to be
// usable again, with the last email kept and the password gone. A sign-in still waiting for its
// answer keeps the button disabled; its answer decides.
if (typeof bridge.listen === "function") {
  bridge.listen("auth:changed", (now) => {
    signedIn = now === true;
    if (now === false) {
      password.value = "";
      if (!signingIn) button.disabled = false;
      showSignIn();
    }
  });
  bridge.listen("pairing:offer", showOffer);
  bridge.listen("pairing:paired", showPaired);
}

form.addEventListener("submit", async (event) => {
  event.preventDefault();
  if (signingIn) return;
  signingIn = true;
  error.textContent = "";
  button.disabled = true;
  try {
    await invoke("do_login", { email: email.value, password: password.value });
  } catch (e) {
    error.textContent = errorText(e);
    button.disabled = false;
  } finally {
    signingIn = false;
  }
});

// Pairing a phone: the QR code while its offer lasts, then the phone's name and the number both
// screens show.
const $ = (id) => document.getElementById(id);
const pairing = $("pairing");
const account = $("account");
const signInParts = [form, document.querySelector(".subtitle"), document.querySelector(".footnote")];
let expiryTimer = null;

// The window's first view: the account where it stands in for the tray, else the sign-in form.
function showSignIn() {
  clearInterval(expiryTimer);
  pairing.hidden = true;
  const home = noTray && signedIn;
  account.hidden = !home;
  for (const part of signInParts) if (part) part.hidden = home || (noTray && part.classList.contains("footnote"));
  $("no-tray-footnote").hidden = !noTray || home;
  $("account-email").textContent = email.value;
}

function showPairing(part) {
  for (const p of signInParts) if (p) p.hidden = true;
  account.hidden = true;
  $("no-tray-footnote").hidden = true;
  pairing.hidden = false;
  $("pairing-offer").hidden = part !== "offer";
  $("pairing-done").hidden = part !== "done";
  $("pairing-new").hidden = part === "offer";
  $("pairing-error").textContent = "";
}

function showOffer(offer) {
  if (!offer || !offer.qr) return;
  showPairing("offer");
  drawQr($("pairing-qr"), offer.qr);
  const until = Date.now() + Number(offer.expires_in_ms || 0);
  const tick = () => {
    const left = Math.max(0, Math.round((until - Date.now()) / 1000));
    if (left === 0) {
      clearInterval(expiryTimer);
      $("pairing-qr").replaceChildren();
      $("pairing-expiry").textContent = "This code has expired.";
      $("pairing-new").hidden = false;
      return;
    }
    // Said once a minute and in the last ten seconds, so a screen reader is not talking all along.
    if (left % 60 === 0 || left <= 10 || $("pairing-expiry").textContent === "") {
      $("pairing-expiry").textContent = `The code works once, for ${left} more seconds.`;
    }
  };
  clearInterval(expiryTimer);
  $("pairing-expiry").textContent = "";
  tick();
  expiryTimer = setInterval(tick, 1000);
  $("pairing-close").focus();
}

function showPaired(paired) {
  if (!paired || typeof paired.sas !== "string") return;
  clearInterval(expiryTimer);
  showPairing("done");
  $("pairing-phone").textContent = typeof paired.name === "string" ? paired.name : "your phone";
  $("pairing-sas").textContent = paired.sas;
  $("pairing-close").focus();
}

// The modules as one path of unit squares; the quiet zone is the view box's margin.
function drawQr(svg, qr) {
  const size = Number(qr.size);
  const modules = String(qr.modules);
  if (!Number.isInteger(size) || size <= 0 || modules.length !== size * size) return;
  const ns = "http://www.w3.org/2000/svg";
  let d = "";
  for (let y = 0; y < size; y++) {
    for (let x = 0; x < size; x++) {
      if (modules[y * size + x] === "1") d += `M${x} ${y}h1v1h-1z`;
    }
  }
  const path = document.createElementNS(ns, "path");
  path.setAttribute("d", d);
  path.setAttribute("fill", "#000");
  svg.setAttribute("viewBox", `-4 -4 ${size + 8} ${size + 8}`);
  svg.setAttribute("shape-rendering", "crispEdges");
  svg.replaceChildren(path);
}

// A new pairing code, from the pairing view or the account; a refusal is said in the pairing view.
async function requestOffer() {
  try {
    showOffer(await invoke("pair_phone"));
  } catch (e) {
    if (pairing.hidden) showPairing("error");
    $("pairing-error").textContent = errorText(e);
  }
}

$("pairing-new").addEventListener("click", requestOffer);

$("pairing-close").addEventListener("click", () => {
  showSignIn();
  invoke("pairing_close").catch(() => {});
});

function errorText(e) {
  if (typeof e === "string") return e;
  if (e instanceof Error) return e.message;
  return String(e);
}

$("account-pair").addEventListener("click", requestOffer);

// Signing out brings "auth:changed" false, which shows the form again.
$("account-signout").addEventListener("click", () => {
  invoke("sign_out").catch((e) => console.error("sign out failed", e));
});

for (const id of ["account-quit", "signin-quit"]) {
  $(id).addEventListener("click", () => {
    invoke("quit").catch(() => {});
  });
}
