// The phone's half of the sealing between a paired phone and its desktop; the desktop's half is
// app/src/seal/sealed.cpp, and both must produce the same bytes (the tests hold one set of vectors).
// Every function takes the libsodium instance, so the page and the tests pass their own.
//
// Keys: X25519 (libsodium's key exchange, the phone as client), one key per direction. A box is
// XChaCha20-Poly1305 over the plaintext padded to a size bucket; its associated data binds it to
// the direction, the counter and both public keys.

const encoder = new TextEncoder();
const decoder = new TextDecoder("utf-8", { fatal: true });

export const ToDesktop = 1;
export const ToPhone = 2;
export const smallestBucket = 256;
export const largestBucket = 256 * 1024;

function concat(...parts) {
  const out = new Uint8Array(parts.reduce((n, p) => n + p.length, 0));
  let at = 0;
  for (const p of parts) {
    out.set(p, at);
    at += p.length;
  }
  return out;
}

function u64(counter) {
  const out = new Uint8Array(8);
  new DataView(out.buffer).setBigUint64(0, BigInt(counter));
  return out;
}

function nonceFor(direction, counter) {
  const n = new Uint8Array(24);
  n[0] = direction;
  n.set(u64(counter), 1);
  return n;
}

function associatedData(direction, counter, parties) {
  return concat(encoder.encode("heron-sealed-v1"), Uint8Array.of(direction), u64(counter), parties.phone,
                parties.desktop);
}

export function bucketSize(bytes) {
  for (let bucket = smallestBucket; bucket <= largestBucket; bucket *= 4) if (bytes < bucket) return bucket;
  return 0;
}

// The phone's keys of its channel to `desktopPublic`: { toDesktop, toPhone }.
export function phoneChannel(sodium, phone, desktopPublic) {
  const k = sodium.crypto_kx_client_session_keys(phone.publicKey, phone.privateKey, desktopPublic);
  return { toDesktop: k.sharedTx, toPhone: k.sharedRx };
}

// The box (Uint8Array) for the text `plaintext`, or null when it fits no bucket.
export function seal(sodium, key, direction, counter, parties, plaintext) {
  const bytes = encoder.encode(plaintext);
  const bucket = bucketSize(bytes.length);
  if (bucket === 0) return null;
  const padded = sodium.pad(bytes, bucket);
  return sodium.crypto_aead_xchacha20poly1305_ietf_encrypt(
      padded, associatedData(direction, counter, parties), null, nonceFor(direction, counter), key);
}

// The text inside `box`, or null when it was not sealed with exactly these inputs.
export function open(sodium, key, direction, counter, parties, box) {
  const padded = box.length - 16;
  if (padded <= 0 || bucketSize(padded - 1) !== padded) return null;
  try {
    const plain = sodium.crypto_aead_xchacha20poly1305_ietf_decrypt(
        null, box, associatedData(direction, counter, parties), nonceFor(direction, counter), key);
    return decoder.decode(sodium.unpad(plain, padded));
  } catch {
    return null;
  }
}

// The key that seals the pairing request, from the QR code's secret and both key pairs.
export function phonePairingKey(sodium, phone, desktopPublic, secret) {
  const shared = sodium.crypto_scalarmult(phone.privateKey, desktopPublic);
  const message = concat(encoder.encode("heron-pair-v1"), shared, phone.publicKey, desktopPublic);
  return sodium.crypto_generichash(32, message, secret);
}

// The six digits both screens show, "123 456".
export function shortAuthenticationString(sodium, parties, secret) {
  const message = concat(encoder.encode("heron-sas-v1"), parties.phone, parties.desktop);
  const digest = sodium.crypto_generichash(8, message, secret);
  const n = Number(new DataView(digest.buffer, digest.byteOffset, 8).getBigUint64(0) % 1000000n);
  const three = (v) => String(v).padStart(3, "0");
  return `${three(Math.floor(n / 1000))} ${three(n % 1000)}`;
}

export function toBase64url(sodium, bytes) {
  return sodium.to_base64(bytes, sodium.base64_variants.URLSAFE_NO_PADDING);
}

export function fromBase64url(sodium, text) {
  return sodium.from_base64(text, sodium.base64_variants.URLSAFE_NO_PADDING);
}
