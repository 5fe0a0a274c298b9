#!/usr/bin/env node
// An independent signer for the tests: its own JSON reader (keeping number literals as written)
// and its own canonical writer, with the Ed25519 signature made by `openssl pkeyutl -sign`.
//
//   node sign.js <private-key.pem> <document.json> [keyId]   prints the signed document
//   node sign.js --canonical <document.json>                 prints the canonical text
'use strict';
const fs = require('fs');
const os = require('os');
const path = require('path');
const { execFileSync } = require('child_process');

// ---- reader: numbers stay {num: literal} so integers and doubles keep their form ----
function parse(text) {
  let i = 0;
  const ws = () => { while (i < text.length && ' \t\n\r'.includes(text[i])) i++; };
  function value() {
    ws();
    const c = text[i];
    if (c === '{') {
      i++; const obj = new Map(); ws();
      if (text[i] === '}') { i++; return obj; }
      for (;;) {
        ws(); const k = str(); ws();
        if (text[i++] !== ':') throw new Error('expected :');
        obj.set(k, value()); ws();
        const d = text[i++];
        if (d === '}') return obj;
        if (d !== ',') throw new Error('expected ,');
      }
    }
    if (c === '[') {
      i++; const arr = []; ws();
      if (text[i] === ']') { i++; return arr; }
      for (;;) {
        arr.push(value()); ws();
        const d = text[i++];
        if (d === ']') return arr;
        if (d !== ',') throw new Error('expected ,');
      }
    }
    if (c === '"') return str();
    for (const [w, v] of [['true', true], ['false', false], ['null', null]]) {
      if (text.startsWith(w, i)) { i += w.length; return v; }
    }
    const m = /^-?(0|[1-9]\d*)(\.\d+)?([eE][+-]?\d+)?/.exec(text.slice(i));
    if (!m) throw new Error('bad value at ' + i);
    i += m[0].length;
    return { num: m[0] };
  }
  function str() {
    if (text[i] !== '"') throw new Error('expected string');
    let j = i + 1;
    while (text[j] !== '"') j += text[j] === '\\' ? 2 : 1;
    const s = JSON.parse(text.slice(i, j + 1));
    i = j + 1;
    return s;
  }
  const v = value(); ws();
  if (i !== text.length) throw new Error('trailing text');
  return v;
}

// ---- canonical writer ----
function writeString(s) {
  let out = '"';
  for (const ch of s) {
    const cp = ch.codePointAt(0);
    if (ch === '"') out += '\\"';
    else if (ch === '\\') out += '\\\\';
    else if (cp === 8) out += '\\b';
    else if (cp === 9) out += '\\t';
    else if (cp === 10) out += '\\n';
    else if (cp === 12) out += '\\f';
    else if (cp === 13) out += '\\r';
    else if (cp < 0x20) out += '\\u' + cp.toString(16).padStart(4, '0');
    else out += ch;
  }
  return out + '"';
}

function writeDouble(x) {
  const neg = x < 0 || Object.is(x, -0);
  const a = Math.abs(x);
  if (a === 0) return (neg ? '-' : '') + '0.0';
  // toExponential() without an argument gives the shortest round-trip digits.
  const [mant, exp] = a.toExponential().split('e');
  const digits = mant.replace('.', '');
  const e = parseInt(exp, 10);
  const n = digits.length;
  let out;
  if (e >= -5 && e <= 15) {
    if (e < 0) out = '0.' + '0'.repeat(-e - 1) + digits;
    else if (e >= n - 1) out = digits + '0'.repeat(e - n + 1) + '.0';
    else out = digits.slice(0, e + 1) + '.' + digits.slice(e + 1);
  } else {
    out = digits[0] + (n > 1 ? '.' + digits.slice(1) : '') + 'e' + (e < 0 ? '-' : '+') + Math.abs(e);
  }
  return (neg ? '-' : '') + out;
}

function writeNumber(literal) {
  if (/^-?\d+$/.test(literal)) {
    const b = BigInt(literal);
    const fitsInteger = b >= -(2n ** 63n) && b < 2n ** 64n;
    if (fitsInteger) return b.toString();
  }
  return writeDouble(Number(literal));
}

function byteOrder(a, b) {
  return Buffer.compare(Buffer.from(a, 'utf8'), Buffer.from(b, 'utf8'));
}

function canonical(v) {
  if (v === null) return 'null';
  if (v === true) return 'true';
  if (v === false) return 'false';
  if (typeof v === 'string') return writeString(v);
  if (Array.isArray(v)) return '[' + v.map(canonical).join(',') + ']';
  if (v instanceof Map) {
    const keys = [...v.keys()].sort(byteOrder);
    return '{' + keys.map((k) => writeString(k) + ':' + canonical(v.get(k))).join(',') + '}';
  }
  return writeNumber(v.num);
}

const UNSIGNED = ['signature', 'keyId', 'signatureAlgorithm', 'createdAt', 'updatedAt',
  'publishedAt', 'revokedAt'];

function main(argv) {
  if (argv[0] === '--canonical') {
    process.stdout.write(canonical(parse(fs.readFileSync(argv[1], 'utf8'))));
    return;
  }
  const [keyFile, docFile, keyId = 'core-app-resources-v3'] = argv;
  const doc = parse(fs.readFileSync(docFile, 'utf8'));
  const signed = new Map(doc);
  for (const k of UNSIGNED) signed.delete(k);
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'signer-'));
  try {
    const msg = path.join(dir, 'message');
    fs.writeFileSync(msg, canonical(signed));
    const sig = execFileSync('openssl', ['pkeyutl', '-sign', '-inkey', keyFile, '-rawin', '-in', msg]);
    doc.set('signature', sig.toString('base64'));
    doc.set('keyId', keyId);
    process.stdout.write(canonical(doc));
  } finally {
    fs.rmSync(dir, { recursive: true, force: true });
  }
}

main(process.argv.slice(2));
