// heron-server's phone page in headless Chromium: its sign-in and WebSocket are answered by
// Playwright's routing, standing in for the server; then the page against the real server.
import { after, before, describe, test } from "node:test";
import assert from "node:assert/strict";
import { spawn, execFileSync } from "node:child_process";
import { mkdtempSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { randomBytes } from "node:crypto";
import { dirname, join } from "node:path";
import { launchChromium, requireEnv, serveDirectory } from "./harness.mjs";

const phonePage = requireEnv("HERON_PHONE_PAGE");
const serverPath = process.env.HERON_SERVER;

let browser;
let server;

before(async () => {
  server = await serveDirectory(dirname(phonePage), { "/": phonePage });
  browser = await launchChromium();
});
after(async () => {
  await browser?.close();
  await server?.close();
});

// Opens the phone page and signs in (answered by a stand-in); every WebSocket it opens is recorded
// with the frames it sends.
async function openPhone({ initScript } = {}) {
  const context = await browser.newContext();
  const page = await context.newPage();
  page.setDefaultTimeout(60_000);
  await page.route("**/login", (route) => route.fulfill({ json: { accessToken: "at-stub", refreshToken: "rt-stub" } }));
  const sockets = [];
  await page.routeWebSocket((url) => url.pathname === "/ws", (ws) => {
    const socket = { url: new URL(ws.url()), frames: [], ws };
    ws.onMessage((m) => socket.frames.push(JSON.parse(m)));
    sockets.push(socket);
  });
  if (initScript) await page.addInitScript({ content: initScript });
  await page.goto(`${server.origin}/`);
  await signIn(page, "demo@heron.example", "heron-demo");
  return { page, sockets, close: () => context.close() };
}

async function signIn(page, email, password) {
  await page.fill("#email", email);
  await page.fill("#password", password);
  await page.click("#signin-form button");
}

async function waitUntil(predicate, what, timeoutMs = 60_000) {
  const end = Date.now() + timeoutMs;
  while (!predicate()) {
    if (Date.now() > end) throw new Error(`timed out waiting for ${what}`);
    await new Promise((r) => setTimeout(r, 20));
  }
}

describe("phone page", () => {
  test("sends each editing operation as an op frame and shows the acknowledgements", async () => {
    const { page, sockets, close } = await openPhone();
    try {
      await page.waitForSelector('#state[data-state="connected"]');
      assert.equal(sockets.length, 1);
      const url = sockets[0].url;
      assert.equal(url.host, new URL(server.origin).host);
      assert.deepEqual([...url.searchParams], [["role", "phone"], ["sessionId", "dev"], ["token", "at-stub"]]);

      await page.fill("#count", "3");
      const cases = [
        { button: "Insert text", text: "hello, wörld", op: { kind: "insert", text: "hello, wörld" } },
        { button: "Delete character", op: { kind: "backspace", scope: "char", count: 3 } },
        { button: "Delete word", op: { kind: "backspace", scope: "word", count: 3 } },
        { button: "New line", op: { kind: "newLine" } },
        { button: "New paragraph", op: { kind: "newParagraph" } },
        { button: "Next field", op: { kind: "nextField" } },
        { button: "Previous field", op: { kind: "previousField" } },
        { button: "Clear field", op: { kind: "clearField" } },
      ];
      for (const [i, c] of cases.entries()) {
        if (c.text) await page.fill("#text", c.text);
        await page.getByRole("button", { name: c.button, exact: true }).click();
        await waitUntil(() => sockets[0].frames.length > i, `frame for ${c.button}`);
        const frame = sockets[0].frames[i];
        assert.deepEqual(Object.keys(frame), ["type", "opId", "op"], c.button);
        assert.equal(frame.type, "op", c.button);
        assert.equal(typeof frame.opId, "string", c.button);
        assert.deepEqual(frame.op, c.op, c.button);
      }
      const ids = sockets[0].frames.map((f) => f.opId);
      assert.equal(new Set(ids).size, ids.length, "opIds are unique");
      assert.equal(await page.inputValue("#text"), "", "the text box is emptied after inserting");

      // An empty text box sends nothing.
      await page.getByRole("button", { name: "Insert text", exact: true }).click();

      sockets[0].ws.send(JSON.stringify({ type: "desktop.ack", opId: ids[0], status: "injected", latencyMs: 184 }));
      sockets[0].ws.send(JSON.stringify({ type: "desktop.ack", opId: ids[1], status: "failed" }));
      const log = page.locator("#log li");
      await page.waitForFunction((id) => document.getElementById("log").textContent.includes(`${id}`) &&
        document.getElementById("log").textContent.includes("failed"), ids[1]);
      const first = await log.filter({ hasText: ids[0] }).textContent();
      assert.match(first, /injected\s+184 ms/);
      const second = await log.filter({ hasText: ids[1] }).textContent();
      assert.match(second, /failed/);
      assert.equal(sockets[0].frames.length, cases.length, "no frame for an empty insert");

      // Another session id opens a new socket for that session.
      await page.fill("#session", "desk 2");
      await page.click("#connect");
      await waitUntil(() => sockets.length === 2, "the second socket");
      assert.equal(sockets[1].url.searchParams.get("sessionId"), "desk 2");
      await page.waitForSelector('#state[data-state="connected"]');
    } finally {
      await close();
    }
  });

  test("without speech recognition the Dictate button is disabled with a note", async () => {
    const { page, close } = await openPhone({
      initScript: "delete window.SpeechRecognition; delete window.webkitSpeechRecognition;",
    });
    try {
      assert.equal(await page.isDisabled("#dictate"), true);
      assert.equal(await page.isVisible("#dictate-note"), true);
      assert.match(await page.textContent("#dictate-note"), /no speech recognition/);
    } finally {
      await close();
    }
  });

  test("served by heron-server, it signs in, reaches a desktop and shows its acknowledgement",
    { skip: serverPath ? false : "HERON_SERVER is not set" }, async () => {
      const devserver = await startServer();
      const context = await browser.newContext();
      try {
        const phone = await context.newPage();
        phone.setDefaultTimeout(60_000);
        await phone.goto(`${devserver.origin}/`);
        await signIn(phone, "demo@heron.example", "heron-demo");
        await phone.waitForSelector('#state[data-state="connected"]');
        await phone.waitForFunction(() => document.getElementById("desktop").textContent.includes("not connected"));

        // The desktop side, played by a second page: sign in, connect, subscribe, acknowledge.
        const desktop = await context.newPage();
        await desktop.goto(`${devserver.origin}/healthz`);
        await desktop.evaluate(async () => {
          const res = await fetch("/login", {
            method: "POST",
            headers: { "content-type": "application/json" },
            body: JSON.stringify({ email: "demo@heron.example", password: "heron-demo", deviceType: "desktop" }),
          });
          const { accessToken } = await res.json();
          const query = new URLSearchParams({ role: "desktop", sessionId: "dev", os: "linux", token: accessToken });
          const ws = new WebSocket(`ws://${location.host}/ws?${query}`);
          window.received = [];
          await new Promise((resolve, reject) => { ws.onopen = resolve; ws.onerror = reject; });
          ws.onmessage = (e) => {
            const m = JSON.parse(e.data);
            window.received.push(m);
            if (m.type === "op") ws.send(JSON.stringify({ type: "desktop.ack", opId: m.opId, status: "injected", latencyMs: 7 }));
          };
          ws.send(JSON.stringify({ type: "desktop.subscribe", sessionId: "dev", hostname: null, os: "linux" }));
        });
        await phone.waitForFunction(() => document.getElementById("desktop").textContent === "receiver: connected");

        await phone.fill("#text", "hello");
        await phone.getByRole("button", { name: "Insert text", exact: true }).click();
        await phone.waitForFunction(() => document.getElementById("log").textContent.includes("injected"));
        const ops = (await desktop.evaluate(() => window.received)).filter((m) => m.type === "op");
        assert.equal(ops.length, 1);
        assert.deepEqual(ops[0].op, { kind: "insert", text: "hello" });
        assert.match(await phone.textContent("#log"), new RegExp(`${ops[0].opId}.*injected\\s+7 ms`));
      } finally {
        await context.close();
        devserver.stop();
      }
    });

  test("over TLS, it signs in first, says why a sign-in failed, then connects with its token",
    { skip: serverPath ? false : "HERON_SERVER is not set" }, async () => {
      const dir = mkdtempSync(join(tmpdir(), "heron-lan-page-"));
      const scripts = join(dirname(dirname(dirname(phonePage))), "scripts");
      execFileSync(join(scripts, "lan-cert"), [join(dir, "lan"), "127.0.0.1", "localhost"]);
      writeFileSync(join(dir, "accounts.json"), JSON.stringify({ accounts: [{ email: "ann@heron.example", password: "pw-1234" }] }));
      const devserver = await startServer(["--accounts-file", join(dir, "accounts.json"), "--failures-before-throttle", "0",
        "--tls-cert", join(dir, "lan/server.pem"), "--tls-key", join(dir, "lan/server.key")]);
      const context = await browser.newContext({ ignoreHTTPSErrors: true });
      try {
        const phone = await context.newPage();
        phone.setDefaultTimeout(60_000);
        const sockets = [];
        phone.on("websocket", (ws) => sockets.push(new URL(ws.url())));
        await phone.goto(`${devserver.origin}/`);
        assert.equal(await phone.isVisible("#signin"), true);
        assert.equal(await phone.isVisible("#cert-help"), true, "an https page explains the certificate warning");
        assert.match(await phone.textContent("#cert-help"), /Advanced/);
        assert.equal(sockets.length, 0, "no connection before signing in");

        await phone.fill("#email", "ann@heron.example");
        await phone.fill("#password", "wrong");
        await phone.click("#signin-form button");
        await phone.waitForFunction(() => /Wrong account or password/.test(document.getElementById("signin-note").textContent));
        await phone.fill("#password", "pw-1234");
        await phone.click("#signin-form button");
        await phone.waitForFunction(() => /Too many failed attempts/.test(document.getElementById("signin-note").textContent));
        await new Promise((r) => setTimeout(r, 1100));
        await phone.click("#signin-form button");
        await phone.waitForSelector('#state[data-state="connected"]');
        assert.equal(await phone.isVisible("#signin"), false);
        assert.match(sockets.at(-1).searchParams.get("token") ?? "", /^at-/);
      } finally {
        await context.close();
        devserver.stop();
        rmSync(dir, { recursive: true, force: true });
      }
    });
});

// Starts heron-server's development mode on a free port and waits for its "listening on" line.
async function startServer(extraArgs = []) {
  const env = { ...process.env, HERON_DEV_SECRET: randomBytes(16).toString("hex") };
  const child = spawn(serverPath, ["dev", "--port", "0", ...extraArgs], { stdio: ["ignore", "pipe", "inherit"], env });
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
  return { origin, stop: () => child.kill() };
}
