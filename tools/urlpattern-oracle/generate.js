#!/usr/bin/env node
// Writes the URL pattern oracle table: every pattern of the corpus against every URL of its
// group, as `urlpattern-polyfill` (the URL Pattern standard's reference polyfill) decides, after
// the access table's own rule: a search or hash the pattern text leaves out or gives empty, and a
// path it leaves out, gives empty or gives as "/", become "*". The C++ matcher's test reads the
// committed table; `--check` regenerates it in memory and fails on any difference.
//
//   node generate.js            rewrite oracle.jsonl beside this script
//   node generate.js --check    compare with the committed oracle.jsonl (exit 1 on a difference,
//                               77 when the polyfill is not installed)
'use strict';
const fs = require('fs');
const path = require('path');

let URLPattern;
try {
  ({ URLPattern } = require(path.join(__dirname, '..', 'node_modules', 'urlpattern-polyfill')));
} catch (e) {
  console.log('urlpattern oracle: urlpattern-polyfill is not installed (npm ci in tools/); not compared');
  process.exit(77);
}

const HOST = 'app.kestro.example';
const groups = [
  {
    // The production front pattern: ports, case, trailing dots, user information, schemes.
    patterns: [`https://${HOST}/*`, `https://${HOST}`, `https://${HOST}/`, `HTTPS://APP.Kestro.Example/*`,
      `https://${HOST}:443/*`, `https://${HOST}:*/*`, `https://${HOST}:8443/*`],
    urls: [`https://${HOST}/`, `https://${HOST}/io.kestro/home?x=1#top`, `https://${HOST}:443/`,
      `https://${HOST}:8443/`, `https://${HOST}:80/`, `https://APP.KESTRO.EXAMPLE/a`,
      `https://${HOST}./`, `https://user@${HOST}/`, `https://user:pw@${HOST}/`,
      `http://${HOST}/`, `https://sub.${HOST}/`, `https://evil${HOST}/`, `https://${HOST}.evil/`,
      `wss://${HOST}/`],
  },
  {
    // A development front with a port, and its neighbours.
    patterns: ['http://localhost:5173/*', 'http://localhost:5173', 'http://localhost/*',
      'http://127.0.0.1:5173/*'],
    urls: ['http://localhost:5173/', 'http://localhost:5173/local-zerka/dev', 'http://localhost:5174/',
      'http://localhost/', 'http://localhost:80/', 'https://localhost:5173/', 'http://127.0.0.1:5173/x',
      'http://[::1]:5173/x', 'http://LOCALHOST:5173/'],
  },
  {
    // Paths, searches, hashes and a trailing-dot host in the pattern itself.
    patterns: [`https://${HOST}/io.kestro/*`, `https://${HOST}/io.kestro`, `https://${HOST}/a?b`,
      `https://${HOST}/a#c`, `https://${HOST}./*`, `https://*.${HOST}/*`],
    urls: [`https://${HOST}/io.kestro/`, `https://${HOST}/io.kestro/x/y`, `https://${HOST}/io.kestro`,
      `https://${HOST}/other`, `https://${HOST}/a?b`, `https://${HOST}/a?c`, `https://${HOST}/a#c`,
      `https://${HOST}/a?b#d`, `https://${HOST}./x`, `https://sub.${HOST}/`, `https://${HOST}/`],
  },
  {
    // User information written in the pattern.
    patterns: [`https://user@${HOST}/*`],
    urls: [`https://user@${HOST}/`, `https://user:pw@${HOST}/`, `https://other@${HOST}/`,
      `https://${HOST}/`, `https://user:other@${HOST}/`],
  },
];

function compile(text) {
  const p = new URLPattern(text);
  const init = {};
  for (const k of ['protocol', 'username', 'password', 'hostname', 'port', 'pathname', 'search', 'hash'])
    init[k] = p[k];
  if (init.search === '') init.search = '*';
  if (init.hash === '') init.hash = '*';
  if (init.pathname === '' || init.pathname === '/') init.pathname = '*';
  return new URLPattern(init);
}

const rows = [];
for (const g of groups) {
  for (const pattern of g.patterns) {
    const compiled = compile(pattern);
    for (const url of g.urls) rows.push({ pattern, url, match: compiled.test(url) });
  }
}
const text = rows.map((r) => JSON.stringify(r)).join('\n') + '\n';
const tablePath = path.join(__dirname, 'oracle.jsonl');

if (process.argv.includes('--check')) {
  const committed = fs.readFileSync(tablePath, 'utf8');
  if (committed === text) {
    console.log(`urlpattern oracle: ${rows.length} rows agree with urlpattern-polyfill`);
    process.exit(0);
  }
  const a = committed.split('\n');
  const b = text.split('\n');
  for (let i = 0, shown = 0; i < Math.max(a.length, b.length) && shown < 20; i++) {
    if (a[i] !== b[i]) {
      console.log(`line ${i + 1}\n  committed: ${a[i]}\n  polyfill:  ${b[i]}`);
      shown++;
    }
  }
  process.exit(1);
}
fs.writeFileSync(tablePath, text);
console.log(`urlpattern oracle: wrote ${rows.length} rows`);
