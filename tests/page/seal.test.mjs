// The phone app's sealing (server/phone/seal.mjs) in node: the same known answers as the desktop's
// tests (tests/seal/sealed_test.cpp), so both ends produce and accept the same bytes.
import { before, test } from "node:test";
import assert from "node:assert/strict";
import sodium from "../../server/phone/node_modules/libsodium-wrappers/dist/modules-esm/libsodium-wrappers.mjs";
import * as seal from "../../server/phone/seal.mjs";

let phone, desktop, parties;
const secret = new Uint8Array(16).fill(3);
const newLine = '{"opId":"k","op":{"kind":"newLine"}}';
const digest = (bytes) => sodium.to_hex(sodium.crypto_generichash(16, bytes));

before(async () => {
  await sodium.ready;
  phone = sodium.crypto_kx_seed_keypair(new Uint8Array(32).fill(1));
  desktop = sodium.crypto_kx_seed_keypair(new Uint8Array(32).fill(2));
  parties = { phone: phone.publicKey, desktop: desktop.publicKey };
});

test("known answers shared with the desktop", () => {
  const keys = seal.phoneChannel(sodium, phone, desktop.publicKey);
  const box = seal.seal(sodium, keys.toDesktop, seal.ToDesktop, 5, parties, newLine);
  assert.equal(digest(box), "9c1b50788b2e65ca27fb6574d9bb67e7");
  assert.equal(seal.shortAuthenticationString(sodium, parties, secret), "126 313");
  assert.equal(digest(seal.phonePairingKey(sodium, phone, desktop.publicKey, secret)),
               "95d9c98b93153be7750d7174785c8c0a");
});

test("a box opens only with the inputs it was sealed with", () => {
  const keys = seal.phoneChannel(sodium, phone, desktop.publicKey);
  const box = seal.seal(sodium, keys.toPhone, seal.ToPhone, 9, parties, '{"status":"injected"}');
  assert.equal(seal.open(sodium, keys.toPhone, seal.ToPhone, 9, parties, box), '{"status":"injected"}');
  const flipped = box.slice();
  flipped[100] ^= 1;
  const cases = {
    renumbered: [keys.toPhone, seal.ToPhone, 10, parties, box],
    "turned around": [keys.toPhone, seal.ToDesktop, 9, parties, box],
    "bit flipped": [keys.toPhone, seal.ToPhone, 9, parties, flipped],
    truncated: [keys.toPhone, seal.ToPhone, 9, parties, box.slice(0, -1)],
    "roles swapped": [keys.toPhone, seal.ToPhone, 9, { phone: parties.desktop, desktop: parties.phone }, box],
  };
  for (const [name, args] of Object.entries(cases)) assert.equal(seal.open(sodium, ...args), null, name);
});

test("box lengths fall in the size buckets", () => {
  const keys = seal.phoneChannel(sodium, phone, desktop.publicKey);
  for (const [text, bucket] of [["", 256], ["x".repeat(255), 256], ["é".repeat(128), 1024],
                                ["x".repeat(300000), 0]]) {
    const box = seal.seal(sodium, keys.toDesktop, seal.ToDesktop, 1, parties, text);
    assert.equal(box === null ? 0 : box.length - 16, bucket, `${text.length} characters`);
  }
});
