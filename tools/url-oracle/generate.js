#!/usr/bin/env node
// Writes the URL oracle table: every corpus case run through Node's WHATWG `URL`, one JSON object
// a line, with either "failure": true or the components the URL API returns. The C++ parser's
// test reads the committed table; `--check` regenerates it in memory and fails on any difference,
// so the table cannot drift from what Node says.
//
//   node generate.js            rewrite oracle.jsonl beside this script
//   node generate.js --check    compare with the committed oracle.jsonl (exit 1 on a difference,
//                               77 when this is not the Node major the table was made with)
'use strict';
const fs = require('fs');
const path = require('path');
const corpus = require('./corpus.js');

const NODE_MAJOR = 20;
const FIELDS = ['href', 'origin', 'protocol', 'username', 'password', 'host', 'hostname', 'port',
  'pathname', 'search', 'hash'];
const tablePath = path.join(__dirname, 'oracle.jsonl');

function row(c) {
  const r = { input: c.input };
  if (c.base !== undefined) r.base = c.base;
  if (c.set !== undefined) {
    r.set = c.set;
    r.value = c.value;
  }
  let url;
  try {
    url = c.base === undefined ? new URL(c.input) : new URL(c.input, c.base);
  } catch (e) {
    r.failure = true;
    return r;
  }
  if (c.set !== undefined) url[c.set] = c.value;
  for (const f of FIELDS) r[f] = url[f];
  return r;
}

const text = corpus.map((c) => JSON.stringify(row(c))).join('\n') + '\n';

if (process.argv.includes('--check')) {
  const major = Number(process.versions.node.split('.')[0]);
  if (major !== NODE_MAJOR) {
    console.log(`url oracle: made with Node ${NODE_MAJOR}, this is ${process.version}; not compared`);
    process.exit(77);
  }
  const committed = fs.readFileSync(tablePath, 'utf8');
  if (committed === text) {
    console.log(`url oracle: ${corpus.length} rows agree with ${process.version}`);
    process.exit(0);
  }
  const a = committed.split('\n');
  const b = text.split('\n');
  let shown = 0;
  for (let i = 0; i < Math.max(a.length, b.length) && shown < 20; i++) {
    if (a[i] !== b[i]) {
      console.log(`line ${i + 1}\n  committed: ${a[i]}\n  node:      ${b[i]}`);
      shown++;
    }
  }
  console.log('url oracle: the committed table differs from Node; run node tools/url-oracle/generate.js');
  process.exit(1);
}
fs.writeFileSync(tablePath, text);
console.log(`url oracle: wrote ${corpus.length} rows to ${tablePath}`);
