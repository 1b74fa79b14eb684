// The built sign-in page (index.html with its policy, login.css, login.js, brand.png) in headless
// Chromium, with a stub of the shell's page bridge standing in for the receiver.
import { after, before, describe, test } from "node:test";
import assert from "node:assert/strict";
import { createHash } from "node:crypto";
import { readFile } from "node:fs/promises";
import { join } from "node:path";
import { launchChromium, requireEnv, serveDirectory } from "./harness.mjs";

const pageDir = requireEnv("HERON_PAGE_BUILD_DIR");
const shellJson = requireEnv("HERON_SHELL_JSON");

let browser;
let server;

before(async () => {
  server = await serveDirectory(pageDir);
  browser = await launchChromium();
});
after(async () => {
  await browser?.close();
  await server?.close();
});

// The stub bridge: `bootstrap` answers from `opts`, `do_login` stays pending until the test settles
// it through window.__stub; listeners registered with `listen` can be fired with __stub.emit.
function installStub(opts) {
  const listeners = {};
  const logins = [];
  const calls = [];
  window.__stub = {
    calls,
    emit(event, payload) {
      for (const cb of listeners[event] ?? []) cb(payload);
    },
    settleLogin(ok, value) {
      const p = logins.shift();
      if (ok) p.resolve(value);
      else p.reject(value);
    },
  };
  window.heron = {
    invoke(command, args) {
      calls.push({ command, args: args === undefined ? null : JSON.parse(JSON.stringify(args)) });
      if (command === "bootstrap") {
        return "bootstrapError" in opts ? Promise.reject(opts.bootstrapError) : Promise.resolve(opts.bootstrap);
      }
      return new Promise((resolve, reject) => logins.push({ resolve, reject }));
    },
    listen(event, cb) {
      (listeners[event] ??= []).push(cb);
    },
  };
}

// Opens the page; `stub` is the stub's options, or a script text that sets up the bridge instead.
async function openPage(stub = { bootstrap: { signed_in: false, email: null } }) {
  const context = await browser.newContext();
  const page = await context.newPage();
  page.setDefaultTimeout(60_000);
  const errors = [];
  const consoleErrors = [];
  page.on("pageerror", (e) => errors.push(e.message));
  page.on("console", (m) => m.type() === "error" && consoleErrors.push(m.text()));
  if (typeof stub === "string") await page.addInitScript({ content: stub });
  else await page.addInitScript(installStub, stub);
  await page.goto(`${server.origin}/index.html`);
  return { page, errors, consoleErrors, close: () => context.close() };
}

const calls = (page) => page.evaluate(() => window.__stub.calls);
const loginCalls = async (page) => (await calls(page)).filter((c) => c.command === "do_login");
const waitForLoginCall = (page, n = 1) =>
  page.waitForFunction((n) => window.__stub.calls.filter((c) => c.command === "do_login").length >= n, n);

async function submit(page, email, password) {
  await page.fill("#email", email);
  await page.fill("#password", password);
  await page.click("#signin-btn");
}

describe("sign-in page", () => {
  test("has the documented structure and texts", async () => {
    const { page, close } = await openPage();
    try {
      assert.equal(await page.title(), "Heron — Sign in");
      const shape = await page.evaluate(() => ({
        lang: document.documentElement.lang,
        logo: [...document.querySelectorAll(".card .brand img.logo")].map((i) => [
          i.getAttribute("src"), i.getAttribute("alt"), i.getAttribute("width"), i.getAttribute("height"),
          i.naturalWidth, i.naturalHeight]),
        h1: document.querySelector(".brand h1").textContent,
        subtitle: document.querySelector("p.subtitle").textContent,
        labels: [...document.querySelectorAll("#login-form label > span")].map((s) => s.textContent),
        email: ["type", "name", "autocomplete"].map((a) => document.getElementById("email").getAttribute(a)),
        password: ["type", "name", "autocomplete"].map((a) => document.getElementById("password").getAttribute(a)),
        required: [...document.querySelectorAll("input")].map((i) => i.required),
        button: [document.getElementById("signin-btn").type, document.getElementById("signin-btn").textContent],
        error: ["class", "role", "aria-live"].map((a) => document.getElementById("error").getAttribute(a)),
        footnote: document.querySelector("p.footnote").textContent,
        lastScript: [document.body.lastElementChild.type, document.body.lastElementChild.getAttribute("src")],
      }));
      assert.deepEqual(shape, {
        lang: "en",
        logo: [["brand.png", "", "32", "32", 96, 96]],
        h1: "Heron",
        subtitle: "Sign in to receive dictation from your iPhone.",
        labels: ["Email", "Password"],
        email: ["email", "email", "username"],
        password: ["password", "password", "current-password"],
        required: [true, true],
        button: ["submit", "Sign in"],
        error: ["error", "alert", "polite"],
        footnote:
          "Tip: this window can stay closed. The receiver lives in your menu bar / system tray with a small " +
          "dot — cyan when active, gray when idle. Right-click it to sign out or quit.",
        lastScript: ["module", "login.js"],
      });
      const colours = await page.evaluate(() => {
        const css = (sel, prop) => getComputedStyle(document.querySelector(sel))[prop];
        return [css("body", "backgroundColor"), css(".card", "backgroundColor"), css("#signin-btn", "backgroundColor"),
          css(".error", "color"), css(".card", "maxWidth"), css(".brand .logo", "borderRadius")];
      });
      assert.deepEqual(colours, ["rgb(10, 13, 18)", "rgb(17, 22, 30)", "rgb(27, 115, 232)", "rgb(239, 68, 68)",
        "360px", "7px"]);
    } finally {
      await close();
    }
  });

  test("pre-fills the email from bootstrap only when one is stored", async () => {
    const cases = [
      { name: "stored email", stub: { bootstrap: { signed_in: false, email: "ada@example.com" } }, email: "ada@example.com" },
      { name: "null email", stub: { bootstrap: { signed_in: false, email: null } }, email: "" },
      { name: "empty email", stub: { bootstrap: { signed_in: false, email: "" } }, email: "" },
      { name: "bootstrap fails", stub: { bootstrapError: "storage: broken" }, email: "", consoleError: /bootstrap failed/ },
    ];
    for (const c of cases) {
      const { page, consoleErrors, close } = await openPage(c.stub);
      try {
        await page.waitForFunction(() => window.__stub.calls.some((x) => x.command === "bootstrap"));
        assert.deepEqual((await calls(page))[0], { command: "bootstrap", args: null }, c.name);
        await settle(page);
        assert.equal(await page.inputValue("#email"), c.email, c.name);
        assert.equal(await page.inputValue("#password"), "", c.name);
        if (c.consoleError) {
          await waitUntil(() => consoleErrors.some((t) => c.consoleError.test(t)), `${c.name}: console error`);
          // The page stays usable.
          await submit(page, "ada@example.com", "pw");
          await waitForLoginCall(page);
        }
      } finally {
        await close();
      }
    }
  });

  test("the browser's validation keeps do_login from being called", async () => {
    const cases = [
      { name: "empty password", email: "ada@example.com", password: "" },
      { name: "malformed email", email: "ada.example.com", password: "secret" },
      { name: "email without domain", email: "ada@", password: "secret" },
      { name: "empty email", email: "", password: "secret" },
    ];
    const { page, close } = await openPage();
    try {
      for (const c of cases) {
        // The submit handler calls do_login synchronously, so a call would be recorded by now.
        await submit(page, c.email, c.password);
        assert.deepEqual(await loginCalls(page), [], c.name);
        assert.equal(await page.isEnabled("#signin-btn"), true, c.name);
      }
      await submit(page, "ada@example.com", "secret");
      await waitForLoginCall(page);
      assert.equal((await loginCalls(page)).length, 1);
    } finally {
      await close();
    }
  });

  test("while do_login is pending the button is disabled and dimmed; a failure shows the text exactly", async () => {
    const { page, close } = await openPage();
    try {
      // Sent exactly as typed: spaces and symbols in the password are kept.
      await submit(page, "ada@example.com", "  p@ss word ");
      await waitForLoginCall(page);
      assert.deepEqual(await loginCalls(page), [
        { command: "do_login", args: { email: "ada@example.com", password: "  p@ss word " } },
      ]);
      const pending = await page.evaluate(() => {
        const b = document.getElementById("signin-btn");
        const s = getComputedStyle(b);
        return { disabled: b.disabled, opacity: s.opacity, cursor: s.cursor };
      });
      assert.deepEqual(pending, { disabled: true, opacity: "0.5", cursor: "progress" });
      // A second click while pending does nothing.
      await page.click("#signin-btn", { force: true });
      assert.equal((await loginCalls(page)).length, 1);

      await page.evaluate(() => window.__stub.settleLogin(false, "invalid credentials"));
      await page.waitForFunction(() => !document.getElementById("signin-btn").disabled);
      assert.equal(await page.textContent("#error"), "invalid credentials");
      assert.equal(await page.inputValue("#email"), "ada@example.com");
      assert.equal(await page.inputValue("#password"), "  p@ss word ");
      const usable = await page.evaluate(() => getComputedStyle(document.getElementById("signin-btn")).opacity);
      assert.equal(usable, "1");

      // Retrying clears the old error while the new call is pending.
      await page.click("#signin-btn");
      await waitForLoginCall(page, 2);
      assert.equal(await page.textContent("#error"), "");
      await page.evaluate(() =>
        window.__stub.settleLogin(false, "network: connection refused <127.0.0.1:1> & more"));
      await page.waitForFunction(() => !document.getElementById("signin-btn").disabled);
      assert.equal(await page.textContent("#error"), "network: connection refused <127.0.0.1:1> & more");
    } finally {
      await close();
    }
  });

  test("after a successful sign-in the form waits; auth:changed false makes it usable again", async () => {
    const { page, close } = await openPage({ bootstrap: { signed_in: false, email: null } });
    try {
      await submit(page, "ada@example.com", "secret");
      await waitForLoginCall(page);
      await page.evaluate(() => window.__stub.settleLogin(true, null));
      await settle(page);
      assert.equal(await page.isDisabled("#signin-btn"), true);
      assert.equal(await page.textContent("#error"), "");

      await page.evaluate(() => window.__stub.emit("auth:changed", true));
      assert.equal(await page.isDisabled("#signin-btn"), true);
      assert.equal(await page.inputValue("#password"), "secret");

      await page.evaluate(() => window.__stub.emit("auth:changed", false));
      assert.equal(await page.isEnabled("#signin-btn"), true);
      assert.equal(await page.inputValue("#password"), "");
      assert.equal(await page.inputValue("#email"), "ada@example.com");

      // And signing in again works.
      await page.fill("#password", "secret2");
      await page.click("#signin-btn");
      await waitForLoginCall(page, 2);
      assert.deepEqual((await loginCalls(page))[1].args, { email: "ada@example.com", password: "secret2" });
    } finally {
      await close();
    }
  });

  test("auth:changed false while do_login is pending keeps the button until the call settles", async () => {
    for (const outcome of ["rejected", "resolved"]) {
      const { page, close } = await openPage();
      try {
        await submit(page, "ada@example.com", "secret");
        await waitForLoginCall(page);
        await page.evaluate(() => window.__stub.emit("auth:changed", false));
        assert.equal(await page.isDisabled("#signin-btn"), true, outcome);
        assert.equal(await page.inputValue("#password"), "", outcome);
        // Neither the button nor Enter in a field starts a second sign-in.
        await page.fill("#password", "other");
        await page.click("#signin-btn", { force: true });
        await page.press("#password", "Enter");
        await settle(page);
        assert.equal((await loginCalls(page)).length, 1, outcome);

        if (outcome === "rejected") {
          await page.evaluate(() => window.__stub.settleLogin(false, "cancelled: signed out while signing in"));
          await page.waitForFunction(() => !document.getElementById("signin-btn").disabled);
          assert.equal(await page.textContent("#error"), "cancelled: signed out while signing in");
          await page.click("#signin-btn");
          await waitForLoginCall(page, 2);
        } else {
          await page.evaluate(() => window.__stub.settleLogin(true, null));
          await settle(page);
          assert.equal(await page.isDisabled("#signin-btn"), true, outcome);
          // A later sign-out makes the form usable again.
          await page.evaluate(() => window.__stub.emit("auth:changed", false));
          assert.equal(await page.isEnabled("#signin-btn"), true, outcome);
        }
      } finally {
        await close();
      }
    }
  });

  test("the button and the inputs use the page's font family", async () => {
    const { page, close } = await openPage();
    try {
      const families = await page.evaluate(() =>
        ["body", "#signin-btn", "#email", "#password"].map((sel) => getComputedStyle(document.querySelector(sel)).fontFamily));
      assert.match(families[0], /sans-serif$/);
      assert.deepEqual(families, [families[0], families[0], families[0], families[0]]);
    } finally {
      await close();
    }
  });

  test("without the page bridge the page is replaced by a red message", async () => {
    const cases = [
      { name: "no bridge", script: "" },
      { name: "bridge without invoke", script: "window.heron = { listen() {} };" },
      { name: "invoke not a function", script: "window.heron = { invoke: 'x' };" },
    ];
    for (const c of cases) {
      const { page, errors, close } = await openPage(c.script);
      try {
        await page.waitForFunction(() => document.body.firstElementChild?.tagName === "PRE");
        const body = await page.evaluate(() => {
          const pre = document.body.firstElementChild;
          const s = getComputedStyle(pre);
          return { count: document.body.children.length, color: s.color, padding: s.padding, text: pre.textContent };
        });
        assert.equal(body.count, 1, c.name);
        assert.equal(body.color, "rgb(239, 68, 68)", c.name);
        assert.equal(body.padding, "24px", c.name);
        assert.match(body.text, /bridge is not available/, c.name);
        await waitUntil(() => errors.length > 0, `${c.name}: the script stops with an error`);
      } finally {
        await close();
      }
    }
  });

  test("the content security policy admits login.js and data: images and refuses the rest", async () => {
    const script = await readFile(join(pageDir, "login.js"));
    const hash = createHash("sha256").update(script).digest("base64");
    const service = JSON.parse(await readFile(shellJson, "utf8")).service;
    const relayDomain = new URL(service.relay_ws_url).hostname.replace(/^[^.]+\./, "");
    const apiOrigin = new URL(service.api_base).origin;
    const expected =
      "default-src 'self'; img-src 'self' data:; style-src 'self' 'unsafe-inline'; " +
      `script-src 'self' 'sha256-${hash}'; ` +
      `connect-src 'self' http://${service.dev_server} ws://${service.dev_server} ` +
      `https://*.${relayDomain} wss://*.${relayDomain} ${apiOrigin}`;

    const { page, close } = await openPage();
    try {
      const meta = await page.evaluate(() => {
        const m = document.querySelectorAll('meta[http-equiv="Content-Security-Policy"]');
        return [...m].map((e) => e.content);
      });
      assert.deepEqual(meta, [expected]);
      // login.js ran: it called bootstrap.
      await page.waitForFunction(() => window.__stub.calls.some((c) => c.command === "bootstrap"));

      const result = await page.evaluate(async (otherOrigin) => {
        const violations = [];
        document.addEventListener("securitypolicyviolation", (e) =>
          violations.push(`${e.effectiveDirective} ${e.blockedURI}`));
        const inline = document.createElement("script");
        inline.textContent = "window.__inlineRan = true;";
        document.body.append(inline);

        const load = (src) => new Promise((resolve) => {
          const img = new Image();
          img.onload = () => resolve(`loaded ${img.naturalWidth}x${img.naturalHeight}`);
          img.onerror = () => resolve("refused");
          img.src = src;
        });
        const pixel = "data:image/png;base64,iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR4nGNgYPj/HwADAgH/p+4dKQAAAABJRU5ErkJggg==";
        const dataImage = await load(pixel);
        const foreignImage = await load(`${otherOrigin}/brand.png`);
        const foreignScript = await new Promise((resolve) => {
          const s = document.createElement("script");
          s.src = `${otherOrigin}/login.js`;
          s.onload = () => resolve("loaded");
          s.onerror = () => resolve("refused");
          document.body.append(s);
        });
        await new Promise((r) => setTimeout(r, 50));
        return { inlineRan: window.__inlineRan === true, dataImage, foreignImage, foreignScript, violations };
      }, server.origin.replace("127.0.0.1", "localhost"));

      assert.equal(result.inlineRan, false);
      assert.equal(result.dataImage, "loaded 1x1");
      assert.equal(result.foreignImage, "refused");
      assert.equal(result.foreignScript, "refused");
      const other = server.origin.replace("127.0.0.1", "localhost");
      assert.deepEqual(result.violations.sort(), [
        `img-src ${other}/brand.png`,
        `script-src-elem ${other}/login.js`,
        "script-src-elem inline",
      ]);
    } finally {
      await close();
    }
  });
});

// Lets the page's pending promise callbacks run.
const settle = (page) => page.evaluate(() => new Promise((r) => setTimeout(r, 0)));

async function waitUntil(predicate, what, timeoutMs = 60_000) {
  const end = Date.now() + timeoutMs;
  while (!predicate()) {
    if (Date.now() > end) throw new Error(`timed out waiting for ${what}`);
    await new Promise((r) => setTimeout(r, 20));
  }
}
