// The phone app as heron-server serves it, in headless Chromium on a phone-sized touch screen:
// sign-in, the account's computers, operations and their outcomes, reconnection, the service
// worker and its update prompt, the scripts' integrity, and pairing with a stand-in computer that
// plays the receiver's side of the sealing. Screenshots go to HERON_TEST_OUTPUT.
import { after, before, describe, test } from "node:test";
import assert from "node:assert/strict";
import { spawn, execFileSync } from "node:child_process";
import { mkdirSync, mkdtempSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { randomBytes } from "node:crypto";
import { dirname, join } from "node:path";
import { fileURLToPath } from "node:url";
import sodium from "../../server/phone/node_modules/libsodium-wrappers/dist/modules-esm/libsodium-wrappers.mjs";
import * as seal from "../../server/phone/seal.mjs";
import { launchChromium, requireEnv } from "./harness.mjs";

const serverPath = requireEnv("HERON_SERVER");
const output = process.env.HERON_TEST_OUTPUT ?? join(tmpdir(), "heron-phone-test-output");
const here = dirname(fileURLToPath(import.meta.url));
const demo = { email: "demo@heron.example", password: "heron-demo" };
const phoneScreen = { viewport: { width: 390, height: 844 }, deviceScaleFactor: 2, isMobile: true, hasTouch: true };

let browser;

before(async () => {
  mkdirSync(output, { recursive: true });
  await sodium.ready;
  browser = await launchChromium();
});
after(async () => {
  await browser?.close();
});

async function waitUntil(predicate, what, timeoutMs = 30_000) {
  const end = Date.now() + timeoutMs;
  while (!predicate()) {
    if (Date.now() > end) throw new Error(`timed out waiting for ${what}`);
    await new Promise((r) => setTimeout(r, 20));
  }
}

// heron-server's development mode on a free port (or `port`), ready when it says where it listens.
async function startServer(extraArgs = [], port = 0) {
  const secret = randomBytes(16).toString("hex");
  const env = { ...process.env, HERON_DEV_SECRET: secret };
  const child = spawn(serverPath, ["dev", "--port", String(port), ...extraArgs], { stdio: ["ignore", "pipe", "inherit"], env });
  const origin = await new Promise((resolve, reject) => {
    let out = "";
    const timer = setTimeout(() => reject(new Error("heron-server did not start")), 60_000);
    child.on("exit", (code) => reject(new Error(`heron-server exited with ${code}`)));
    child.stdout.on("data", (d) => {
      out += d;
      const m = out.match(/listening on (https?:\/\/\S+)/);
      if (m) {
        clearTimeout(timer);
        resolve(m[1]);
      }
    });
  });
  const stopped = new Promise((resolve) => child.on("exit", resolve));
  const dev = (path, body) => fetch(`${origin}${path}`, {
    method: "POST", headers: { "content-type": "application/json", "x-heron-dev-secret": secret }, body: JSON.stringify(body),
  }).then((r) => r.json());
  return { origin, port: Number(new URL(origin).port), dev, stop: () => { child.kill(); return stopped; } };
}

// A computer as the relay sees it: signs in as a desktop, joins `sessionId`, records every frame
// and answers operations with `answer(frame)` (an ack object, or nothing).
async function standInDesktop(origin, { sessionId = "dev", hostname = "desk-1", answer } = {}) {
  const res = await fetch(`${origin}/login`, {
    method: "POST", headers: { "content-type": "application/json" },
    body: JSON.stringify({ ...demo, deviceType: "desktop" }),
  });
  const { accessToken } = await res.json();
  const query = new URLSearchParams({ role: "desktop", sessionId, os: "linux", hostname, token: accessToken });
  const ws = new WebSocket(`${origin.replace(/^http/, "ws")}/ws?${query}`);
  await new Promise((resolve, reject) => { ws.onopen = resolve; ws.onerror = reject; });
  const desktop = { frames: [], ops: () => desktop.frames.filter((f) => f.type === "op"), close: () => ws.close() };
  ws.onmessage = (e) => {
    const frame = JSON.parse(e.data);
    desktop.frames.push(frame);
    const ack = frame.type === "op" && answer ? answer(frame) : null;
    if (ack) ws.send(JSON.stringify({ type: "desktop.ack", opId: frame.opId, ...ack }));
  };
  ws.send(JSON.stringify({ type: "desktop.subscribe", sessionId, hostname, os: "linux" }));
  return desktop;
}

async function openPhone(url, { initScript, contextOptions = {} } = {}) {
  const context = await browser.newContext({ ...phoneScreen, ...contextOptions });
  const page = await context.newPage();
  page.setDefaultTimeout(30_000);
  const problems = [];
  page.on("console", (m) => { if (m.type() === "error") problems.push(m.text()); });
  page.on("pageerror", (e) => problems.push(e.message));
  if (initScript) await page.addInitScript({ content: initScript });
  await page.goto(url);
  return { page, context, problems, close: () => context.close() };
}

async function signIn(page, { email, password } = demo) {
  await page.fill("#email", email);
  await page.fill("#password", password);
  await page.locator("#signin-form button").tap();
}

const shot = (page, name) => page.screenshot({ path: join(output, `phone-${name}.png`), fullPage: true });

describe("phone app", () => {
  test("signs in once, lists the computers, sends each operation with its outcome and latency, reconnects by itself", async () => {
    const stateDir = mkdtempSync(join(tmpdir(), "heron-phone-state-"));
    let server = await startServer(["--state-dir", stateDir]);
    const desktop = await standInDesktop(server.origin, {
      hostname: "desk-1", answer: (f) => ({ status: f.op.kind === "clearField" ? "no_target" : "injected", latencyMs: 7 }),
    });
    const { page, close, problems } = await openPhone(`${server.origin}/`);
    try {
      await page.waitForSelector("#signin:not([hidden])");
      await signIn(page);
      await page.waitForSelector('#state[data-state="connected"]');
      const computer = page.locator("#desktops button", { hasText: "desk-1" });
      await computer.waitFor();
      assert.match(await computer.textContent(), /desk-1 \(dev\).*online/);
      assert.equal(await computer.getAttribute("aria-pressed"), "true");
      await page.waitForFunction(() => document.getElementById("desktop").textContent === "receiver: connected");

      await page.fill("#count", "3");
      const cases = [
        { button: "Insert text", text: "hello, wörld", op: { kind: "insert", text: "hello, wörld" }, shown: /Insert “hello, wörld” injected 7 ms/ },
        { button: "Delete character", op: { kind: "backspace", scope: "char", count: 3 }, shown: /Delete 3 characters injected 7 ms/ },
        { button: "Delete word", op: { kind: "backspace", scope: "word", count: 3 }, shown: /Delete 3 words injected/ },
        { button: "New line", op: { kind: "newLine" }, shown: /New line injected/ },
        { button: "New paragraph", op: { kind: "newParagraph" }, shown: /New paragraph injected/ },
        { button: "Next field", op: { kind: "nextField" }, shown: /Next field injected/ },
        { button: "Previous field", op: { kind: "previousField" }, shown: /Previous field injected/ },
        { button: "Clear field", op: { kind: "clearField" }, shown: /Clear field no_target 7 ms/ },
      ];
      for (const [i, c] of cases.entries()) {
        if (c.text) await page.fill("#text", c.text);
        await page.getByRole("button", { name: c.button, exact: true }).tap();
        await waitUntil(() => desktop.ops().length > i, `the op of ${c.button}`);
        const frame = desktop.ops()[i];
        assert.deepEqual(frame.op, c.op, c.button);
        const entry = page.locator(`#log li[data-op-id="${frame.opId}"]`);
        await page.waitForFunction((id) => !document.querySelector(`#log li[data-op-id="${id}"] .outcome`).textContent.includes("sending"), frame.opId);
        assert.match(await entry.textContent(), c.shown, c.button);
      }
      assert.match(await page.textContent("#announce"), /Clear field: no text field, 7 milliseconds/);
      assert.equal(await page.inputValue("#text"), "", "the text box is emptied after inserting");
      await page.getByRole("button", { name: "Insert text", exact: true }).tap();
      assert.equal(desktop.ops().length, cases.length, "an empty text box sends nothing");
      await shot(page, "operations");

      // Signed in once: a reload renews the sign-in from the kept refresh token.
      await page.reload();
      await page.waitForSelector('#state[data-state="connected"]');
      assert.equal(await page.isVisible("#signin"), false);
      assert.deepEqual(problems, []);

      // The server goes away and comes back: the app says so and reconnects by itself.
      await server.stop();
      await page.waitForFunction(() => /connection lost, reconnecting/.test(document.getElementById("state-text").textContent));
      await shot(page, "reconnecting");
      server = await startServer(["--state-dir", stateDir], server.port);
      await page.waitForSelector('#state[data-state="connected"]', { timeout: 60_000 });
      assert.match(await page.textContent("#announce"), /Reconnected/);

      // The computer it used is remembered, and shown offline while it is not connected.
      await page.reload();
      await page.waitForSelector('#state[data-state="connected"]');
      assert.match(await page.locator("#desktops button", { hasText: "desk-1" }).textContent(), /offline/);
    } finally {
      await close();
      await server.stop();
      rmSync(stateDir, { recursive: true, force: true });
    }
  });

  test("without speech recognition, what the keyboard dictates into the text box is sent when the speaker pauses", async () => {
    const server = await startServer();
    const desktop = await standInDesktop(server.origin, { answer: () => ({ status: "injected", latencyMs: 3 }) });
    const { page, close } = await openPhone(`${server.origin}/`, {
      initScript: "delete window.SpeechRecognition; delete window.webkitSpeechRecognition;",
    });
    try {
      await signIn(page);
      await page.waitForFunction(() => document.getElementById("desktop").textContent === "receiver: connected");
      assert.equal(await page.isDisabled("#dictate"), true);
      assert.match(await page.textContent("#dictate-note"), /no speech recognition/);
      assert.equal(await page.isChecked("#send-on-pause"), true);
      await page.locator("#text").pressSequentially("first words", { delay: 20 });
      await waitUntil(() => desktop.ops().length === 1, "the text sent after a pause");
      await page.locator("#text").pressSequentially("then more", { delay: 20 });
      await waitUntil(() => desktop.ops().length === 2, "the second phrase");
      assert.deepEqual(desktop.ops().map((f) => f.op.text), ["first words", " then more"]);
      assert.equal(await page.inputValue("#text"), "");
    } finally {
      await close();
      await server.stop();
    }
  });

  test("installs its service worker, keeps the version it has, and asks before taking a new one", async () => {
    const server = await startServer();
    const { page, close, problems } = await openPhone(`${server.origin}/`);
    try {
      const res = await fetch(`${server.origin}/manifest.webmanifest`);
      const manifest = await res.json();
      assert.equal(manifest.name, "Heron");
      for (const icon of manifest.icons) assert.equal((await fetch(`${server.origin}${icon.src}`)).status, 200, icon.src);

      await page.waitForFunction(() => document.documentElement.dataset.worker === "ready");
      await page.reload();
      assert.equal(await page.evaluate(() => Boolean(navigator.serviceWorker.controller)), true);
      const first = await page.getAttribute("html", "data-version");
      assert.equal(await page.isVisible("#update"), false);

      const { version } = await server.dev("/dev/app-version", { salt: "next" });
      assert.notEqual(version, first);
      await page.reload();
      await page.waitForSelector("#update:not([hidden])");
      assert.match((await page.textContent("#update")).replace(/\s+/g, " "), /Update available — reload\?/);
      assert.equal(await page.getAttribute("html", "data-version"), first, "the app stays the version it had until the user says yes");
      await shot(page, "update");

      await Promise.all([page.waitForEvent("load"), page.locator("#update-reload").tap()]);
      await page.waitForFunction((v) => document.documentElement.dataset.version === v, version);
      assert.equal(await page.isVisible("#update"), false);
      assert.deepEqual(problems, []);
    } finally {
      await close();
      await server.stop();
    }
  });

  test("serves its scripts itself under a strict policy, and a script that differs from its digest does not run", async () => {
    const server = await startServer();
    try {
      const res = await fetch(`${server.origin}/`);
      const policy = res.headers.get("content-security-policy");
      assert.match(policy, /script-src 'self' 'sha256-[^']+' 'wasm-unsafe-eval';/);
      assert.doesNotMatch(policy, /'unsafe-inline'|'unsafe-eval'|https?:/);
      const html = await res.text();
      const map = JSON.parse(html.match(/<script type="importmap">(.*?)<\/script>/s)[1]);
      for (const path of ["/app.js", "/seal.mjs", "/vendor/libsodium-wrappers.mjs", "/vendor/libsodium.mjs"]) {
        assert.match(map.integrity[path], /^sha384-/, path);
        assert.equal((await fetch(`${server.origin}${path}`)).status, 200, path);
      }

      const { page, close, problems } = await openPhone(`${server.origin}/`, { contextOptions: { serviceWorkers: "block" } });
      await close();
      assert.deepEqual(problems, [], "no policy violation");

      const context = await browser.newContext({ ...phoneScreen, serviceWorkers: "block" });
      try {
        const tampered = await context.newPage();
        const errors = [];
        tampered.on("console", (m) => { if (m.type() === "error") errors.push(m.text()); });
        await tampered.route("**/seal.mjs", async (route) => {
          const original = await route.fetch();
          await route.fulfill({ response: original, body: `${await original.text()}\n// changed` });
        });
        await tampered.goto(`${server.origin}/`);
        await waitUntil(() => errors.some((e) => /integrity/i.test(e)), "the integrity failure");
        assert.equal(await tampered.textContent("#state-text"), "starting…", "the app did not run");
      } finally {
        await context.close();
      }
    } finally {
      await server.stop();
    }
  });

  test("pairs from a pairing link, seals every operation to the computer, and says plainly when a code is refused", async () => {
    const server = await startServer();
    const computer = sodium.crypto_kx_keypair();
    const secret = sodium.randombytes_buf(16);
    const b64 = (bytes) => seal.toBase64url(sodium, bytes);
    // The receiver's side: one pairing per secret, then sealed operations from the paired phone.
    let paired = null;
    const acks = [];
    const answer = (frame) => {
      const envelope = frame.op;
      const phoneKey = seal.fromBase64url(sodium, envelope.phone);
      const parties = { phone: phoneKey, desktop: computer.publicKey };
      const channel = sodium.crypto_kx_server_session_keys(computer.publicKey, computer.privateKey, phoneKey);
      if (envelope.kind === "pair") {
        if (paired) return { status: "denied" };
        const shared = sodium.crypto_scalarmult(computer.privateKey, phoneKey);
        const key = sodium.crypto_generichash(32, new Uint8Array([...new TextEncoder().encode("heron-pair-v1"), ...shared, ...phoneKey, ...computer.publicKey]), secret);
        const request = seal.open(sodium, key, seal.ToDesktop, 0, parties, seal.fromBase64url(sodium, envelope.box));
        if (request === null) return { status: "denied" };
        paired = { phoneKey, name: JSON.parse(request).name, sas: seal.shortAuthenticationString(sodium, parties, secret) };
        return { status: "injected", latencyMs: 0, box: b64(seal.seal(sodium, channel.sharedTx, seal.ToPhone, 0, parties, '{"paired":true}')) };
      }
      const inner = JSON.parse(seal.open(sodium, channel.sharedRx, seal.ToDesktop, envelope.n, parties, seal.fromBase64url(sodium, envelope.box)));
      acks.push({ outer: frame.opId, n: envelope.n, inner });
      const reply = JSON.stringify({ opId: inner.opId, status: "injected", latencyMs: 12 });
      return { status: "injected", latencyMs: 12, box: b64(seal.seal(sodium, channel.sharedTx, seal.ToPhone, envelope.n, parties, reply)) };
    };
    const desktop = await standInDesktop(server.origin, { sessionId: "desk 2", hostname: "studio", answer });
    const link = `${server.origin}/#pair=1&session=${encodeURIComponent("desk 2")}&key=${b64(computer.publicKey)}&secret=${b64(secret)}`;
    const { page, close, problems } = await openPhone(link);
    try {
      await page.waitForSelector("#signin:not([hidden])");
      assert.equal(new URL(page.url()).hash, "", "the secret leaves the address bar at once");
      assert.match(await page.textContent("#signin-note"), /Sign in to pair/);
      await signIn(page);
      await page.waitForSelector("#sas:not([hidden])");
      assert.ok(paired, "the computer got the pairing request");
      assert.equal(await page.textContent("#sas"), paired.sas, "both screens show the same number");
      assert.match(await page.textContent("#pairing-text"), /Compare with the number on your computer/);
      assert.match(paired.name, /Heron app/);
      await shot(page, "paired");
      await page.locator("#pairing-match").tap();

      await page.fill("#text", "a secret sentence");
      await page.getByRole("button", { name: "Insert text", exact: true }).tap();
      await waitUntil(() => acks.length === 1, "the sealed operation");
      const frame = desktop.ops().at(-1);
      assert.equal(frame.op.kind, "sealed");
      assert.doesNotMatch(JSON.stringify(frame), /secret sentence|insert/, "the relay sees no content");
      assert.notEqual(frame.opId, acks[0].inner.opId, "the relay does not see the real op id");
      assert.deepEqual(acks[0].inner.op, { kind: "insert", text: "a secret sentence" });
      await page.waitForFunction((id) => /injected/.test(document.querySelector(`#log li[data-op-id="${id}"]`)?.textContent), acks[0].inner.opId);
      assert.match(await page.locator(`#log li[data-op-id="${acks[0].inner.opId}"]`).textContent(), /injected 12 ms/);
      await page.getByRole("button", { name: "New line", exact: true }).tap();
      await waitUntil(() => acks.length === 2, "the second sealed operation");
      assert.ok(acks[1].n > acks[0].n, "counters only grow");
      assert.match(await page.textContent("#sealing"), /sealed end to end/);

      const kept = await page.evaluate(() => Object.keys(localStorage).sort());
      assert.deepEqual(kept, ["heron.desktops", "heron.phoneKey", "heron.refreshToken", "heron.session"]);
      const stored = await page.evaluate(() => JSON.parse(localStorage.getItem("heron.desktops")));
      assert.equal(stored.find((d) => d.sessionId === "desk 2").desktopKey, b64(computer.publicKey));

      // The same code again: the computer refuses it, and the phone says so plainly.
      await page.goto(link);
      await page.waitForFunction(() => /expired or was already used/.test(document.getElementById("pairing-text").textContent));
      assert.equal(await page.textContent("#pairing-text"),
                   "This pairing code has expired or was already used. Show a new one on your computer.");
      await shot(page, "pairing-refused");
      assert.deepEqual(problems, []);
    } finally {
      desktop.close();
      await close();
      await server.stop();
    }
  });

  test("over TLS it explains the certificate warning and says why a sign-in failed", async () => {
    const dir = mkdtempSync(join(tmpdir(), "heron-lan-page-"));
    execFileSync(join(here, "../../scripts/lan-cert"), [join(dir, "lan"), "127.0.0.1", "localhost"]);
    writeFileSync(join(dir, "accounts.json"), JSON.stringify({ accounts: [{ email: "ann@heron.example", password: "pw-1234" }] }));
    const server = await startServer(["--accounts-file", join(dir, "accounts.json"), "--failures-before-throttle", "0",
      "--tls-cert", join(dir, "lan/server.pem"), "--tls-key", join(dir, "lan/server.key")]);
    const { page, close } = await openPhone(`${server.origin}/`, { contextOptions: { ignoreHTTPSErrors: true } });
    try {
      const sockets = [];
      page.on("websocket", (ws) => sockets.push(new URL(ws.url())));
      await page.waitForSelector("#signin:not([hidden])");
      assert.equal(await page.isVisible("#cert-help"), true, "an https page explains the certificate warning");
      assert.match(await page.textContent("#cert-help"), /Advanced/);

      await signIn(page, { email: "ann@heron.example", password: "wrong" });
      await page.waitForFunction(() => /Wrong account or password/.test(document.getElementById("signin-note").textContent));
      await signIn(page, { email: "ann@heron.example", password: "pw-1234" });
      await page.waitForFunction(() => /Too many failed attempts/.test(document.getElementById("signin-note").textContent));
      assert.equal(sockets.length, 0, "no connection before signing in");
      await new Promise((r) => setTimeout(r, 1100));
      await page.locator("#signin-form button").tap();
      await page.waitForSelector('#state[data-state="connected"]');
      assert.match(sockets.at(-1).searchParams.get("token") ?? "", /^at-/);
    } finally {
      await close();
      await server.stop();
      rmSync(dir, { recursive: true, force: true });
    }
  });
});
