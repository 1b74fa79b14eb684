// The page bridge, injected before the page's own scripts. It defines the global `heron`:
//   heron.invoke(command, args) -> Promise resolving with the command's result (a JSON value) or
//                                  rejecting with its error (the text the page shows);
//   heron.listen(event, callback) -> function that stops listening; callback(payload) per event.
// It talks to the shell over QWebChannel; QWebChannel itself (prepended by the shell) stays local to
// this function, so the page sees only `heron`.
(function () {
  "use strict";
  if (globalThis.heron) return;

  const pending = new Map();
  const listeners = new Map();
  let nextId = 1;
  let haveBridge;
  const bridgeReady = new Promise((resolve) => { haveBridge = resolve; });

  function connect() {
    if (typeof qt === "undefined" || !qt.webChannelTransport) return false;
    new QWebChannel(qt.webChannelTransport, (channel) => {
      const bridge = channel.objects.heron_bridge;
      bridge.settled.connect((id, ok, json) => {
        const call = pending.get(id);
        if (!call) return;
        pending.delete(id);
        let value = null;
        try { value = JSON.parse(json); } catch (e) { value = json; }
        (ok ? call.resolve : call.reject)(value);
      });
      bridge.shellEvent.connect((name, json) => {
        const set = listeners.get(name);
        if (!set) return;
        let payload = null;
        try { payload = JSON.parse(json); } catch (e) { payload = json; }
        for (const callback of Array.from(set)) {
          try { callback(payload); } catch (e) { console.error("heron listener failed", e); }
        }
      });
      haveBridge(bridge);
    });
    return true;
  }
  if (!connect()) document.addEventListener("DOMContentLoaded", connect, { once: true });

  const heron = Object.freeze({
    invoke(command, args) {
      return bridgeReady.then((bridge) => new Promise((resolve, reject) => {
        const id = nextId++;
        pending.set(id, { resolve, reject });
        bridge.invoke(id, String(command), JSON.stringify(args === undefined ? null : args));
      }));
    },
    listen(event, callback) {
      if (typeof callback !== "function") throw new TypeError("heron.listen needs a function");
      const name = String(event);
      if (!listeners.has(name)) listeners.set(name, new Set());
      listeners.get(name).add(callback);
      return () => { listeners.get(name)?.delete(callback); };
    },
  });
  Object.defineProperty(globalThis, "heron", { value: heron, writable: false, configurable: false });
})();
