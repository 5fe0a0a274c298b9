#!/usr/bin/env node
// Random URL-shaped inputs, relative references and setter calls through Node's URL, written as
// oracle rows (the format of oracle.jsonl) to stdout. The seed fixes the rows, so a difference
// found in one run shows up in every run:  node random.js [seed] [count]
'use strict';
const seed0 = Number(process.argv[2] || 20261215);
const count = Number(process.argv[3] || 30000);
// mulberry32: small, and without the short cycles of a plain LCG.
let seed = seed0 >>> 0;
const rnd = (n) => {
  seed = (seed + 0x6d2b79f5) >>> 0;
  let t = seed;
  t = Math.imul(t ^ (t >>> 15), t | 1);
  t ^= t + Math.imul(t ^ (t >>> 7), t | 61);
  return (((t ^ (t >>> 14)) >>> 0) % n);
};

const tokens = ['http:', 'https:', 'file:', 'vessa:', 'foo:', 'ws:', '//', '/', '\\', '?', '#', '@', ':', '[',
  ']', '.', '..', '%2e', '%', '%41', '%zz', '%C3%A4', '%2F', '%40', 'a', 'B', '1', '0x', '255', '.1', '::',
  '[::1]', '[1:2::3]', '1.2.3.4', ':80', ':0', '09', 'ffff', '\u00e4', '\u00df', 'xn--', '-', '--', 'localhost',
  '127', '8080', '65536', ' ', '\t', '\n', '\u0000', '\u00ad', '\u65e5\u672c', '\u3002', 'C|', 'c:', '|', '^',
  '"', '<', '`', '{', "'", '\u200c', '\ud83d\udca9', '=', '&', '+', '\u0130', '\u216b', '\u0301', 'K', '\uff21'];
// Right-to-left characters are left out: Node 20's bidi check on labels that mix directions is
// not reproduced exactly (see docs/architecture.md); the committed corpus covers its main rules.
const prefixes = ['http://', 'https://', 'file:///', 'foo://', 'vessa://', 'kestro-vessa://'];
const bases = [undefined, 'http://a/b/c', 'file:///C:/x/y', 'foo://h/p', 'vessa:op', 'https://u:p@h:8/x?q#f',
  'vessa://localhost/app/'];
const setters = ['username', 'password', 'search', 'hash', 'pathname'];
const FIELDS = ['href', 'origin', 'protocol', 'username', 'password', 'host', 'hostname', 'port', 'pathname',
  'search', 'hash'];

function text(max) {
  let s = '';
  const n = rnd(max);
  for (let k = 0; k < n; k++) s += tokens[rnd(tokens.length)];
  return s;
}

const out = [];
for (let i = 0; i < count; i++) {
  let input = text(11);
  if (rnd(3) === 0) input = prefixes[rnd(prefixes.length)] + input;
  const base = bases[rnd(bases.length)];
  const r = { input };
  if (base !== undefined) r.base = base;
  let url;
  try {
    url = base === undefined ? new URL(input) : new URL(input, base);
  } catch (e) {
    r.failure = true;
    out.push(JSON.stringify(r));
    continue;
  }
  if (rnd(4) === 0) {
    r.set = setters[rnd(setters.length)];
    r.value = text(6);
    url[r.set] = r.value;
  }
  for (const f of FIELDS) r[f] = url[f];
  out.push(JSON.stringify(r));
}
process.stdout.write(out.join('\n') + '\n');
