// The phone app's service worker: keeps the app's files (the shell) of one version and serves them
// from its cache, so the app opens without the network and stays the version the user accepted.
// The server writes the version and the list of files in; a different version is a different
// worker, which waits until the page asks it to take over (the user said yes to the update).
const VERSION = "__HERON_VERSION__";
const SHELL = ["__HERON_SHELL__"];
const CACHE = `heron-app-${VERSION}`;

self.addEventListener("install", (event) => {
  // Straight from the server, never from the browser's HTTP cache: the files of this version.
  event.waitUntil(caches.open(CACHE).then((cache) => cache.addAll(SHELL.map((path) => new Request(path, { cache: "reload" })))));
});

self.addEventListener("activate", (event) => {
  event.waitUntil((async () => {
    for (const name of await caches.keys()) {
      if (name !== CACHE) await caches.delete(name);
    }
    await self.clients.claim();
  })());
});

self.addEventListener("message", (event) => {
  if (event.data && event.data.type === "take-update") self.skipWaiting();
});

self.addEventListener("fetch", (event) => {
  const request = event.request;
  if (request.method !== "GET") return;
  const url = new URL(request.url);
  if (url.origin !== self.location.origin) return;
  // A pairing link is "/" with a fragment, which never reaches here; other addresses (the
  // certificate authority, /healthz) go to the network.
  const path = url.pathname === "/index.html" ? "/" : url.pathname;
  if (!SHELL.includes(path)) return;
  event.respondWith((async () => {
    const cached = await caches.match(path, { cacheName: CACHE });
    return cached ?? fetch(request);
  })());
});
