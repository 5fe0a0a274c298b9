// Holds the page's file emulation against Node's own fs: the same calls on two identical fixture
// trees, one through Node, one through the emulation (the oracle program), and the answers, the
// error numbers and the trees left behind must agree. Where the emulation deliberately differs
// from Node (reads of a folder, the Base64 object of an encoding-less read) the row says so.
'use strict';
const assert = require('node:assert');
const { spawnSync } = require('node:child_process');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');

const oracle = process.argv[2];
const base = fs.realpathSync(fs.mkdtempSync(path.join(os.tmpdir(), 'preload-fs-oracle-')));
const userData = path.join(base, 'user-data');
fs.mkdirSync(path.join(userData, 'resources'), { recursive: true });

function build(dir) {
  fs.mkdirSync(path.join(dir, 'sub', 'deep', 'er'), { recursive: true });
  fs.writeFileSync(path.join(dir, 'text.txt'), 'h\u00e9llo w\u00f6rld\n');
  fs.writeFileSync(path.join(dir, 'bad.bin'), Buffer.from([0x68, 0xff, 0xfe, 0xc3, 0x28, 0xe2, 0x82, 0xf0, 0x9f]));
  fs.writeFileSync(path.join(dir, 'latin.bin'), Buffer.from([...Array(256).keys()]));
  fs.writeFileSync(path.join(dir, 'empty'), '');
  fs.writeFileSync(path.join(dir, 'mode640'), 'm');
  fs.chmodSync(path.join(dir, 'mode640'), 0o640);
  fs.chmodSync(path.join(dir, 'text.txt'), 0o644);
  for (const n of ['a', 'b', 'c']) fs.writeFileSync(path.join(dir, 'sub', n), n.repeat(3));
  fs.writeFileSync(path.join(dir, 'sub', 'deep', 'er', 'z.txt'), 'zzz');
  fs.symlinkSync(path.join(dir, 'text.txt'), path.join(dir, 'link_file'));
  fs.symlinkSync(path.join(dir, 'sub'), path.join(dir, 'link_dir'));
  fs.symlinkSync(path.join(dir, 'nowhere'), path.join(dir, 'dangling'));
}
const nodeDir = path.join(base, 'node');
const oursDir = path.join(base, 'ours');
build(nodeDir);
build(oursDir);

// One row: the emulation's method and arguments ({} stands for the tree), and what Node does.
const calls = [];
function row(label, method, args, node) { calls.push({ label, method, args, node }); }
const names = ['text.txt', 'bad.bin', 'latin.bin', 'empty', 'mode640', 'sub', 'sub/deep', 'link_file',
  'link_dir', 'link_dir/a', 'dangling', 'missing', 'sub/missing/x', 'text.txt/under_a_file'];
for (const n of names) {
  row(`existsSync ${n}`, 'existsSync', [n], (p) => fs.existsSync(p));
  row(`statSync ${n}`, 'statSync', [n], (p) => {
    const s = fs.statSync(p);
    return { isDirectory: s.isDirectory(), isFile: s.isFile(), mode: s.mode, size: s.isDirectory() ? null : s.size };
  });
  if (n === 'dangling') {
    // Intake saw the link dangling (missing); the listing does not follow a link found there
    // later, where Node would follow it: a link swapped in must not lead the read elsewhere.
    row(`readdirSync ${n}`, 'readdirSync', [n], () => { const e = new Error(); e.errno = -20; throw e; });
  } else {
    row(`readdirSync ${n}`, 'readdirSync', [n], (p) => fs.readdirSync(p).sort());
  }
}
for (const n of ['text.txt', 'bad.bin', 'latin.bin', 'empty', 'link_file', 'link_dir/b', 'missing', 'link_dir/missing']) {
  for (const encoding of ['utf8', 'utf-8', 'latin1', 'binary']) {
    row(`readFileSync ${n} ${encoding}`, 'readFileSync', [n, encoding], (p) => fs.readFileSync(p, encoding));
  }
  row(`readFileSync ${n} {encoding}`, 'readFileSync', [n, { encoding: 'utf8' }], (p) => fs.readFileSync(p, { encoding: 'utf8' }));
  // Without an encoding Node answers a Buffer; the emulation answers its Base64 text.
  row(`readFileSync ${n} raw`, 'readFileSync', [n], (p) => ({ data: fs.readFileSync(p).toString('base64'), encoding: 'base64' }));
}
// Changes: the trees are compared afterwards.
row('writeFileSync text', 'writeFileSync', ['w/new/text.txt', 'caf\u00e9'], (p) => { fs.mkdirSync(path.dirname(p), { recursive: true }); fs.writeFileSync(p, 'caf\u00e9'); return null; });
row('writeFileSync over', 'writeFileSync', ['mode640', 'over'], (p) => { fs.writeFileSync(p, 'over'); return null; });
row('writeFileSync through a link', 'writeFileSync', ['link_dir/c', 'via link'], (p) => { fs.writeFileSync(p, 'via link'); return null; });
row('writeFileSync onto a folder', 'writeFileSync', ['sub', 'x'], (p) => { fs.writeFileSync(p, 'x'); return null; });
row('writeFileSync under a file', 'writeFileSync', ['text.txt/x', 'x'], (p) => { fs.mkdirSync(path.dirname(p), { recursive: true }); fs.writeFileSync(p, 'x'); return null; });
row('mkdirSync chain', 'mkdirSync', ['m/1/2/3'], (p) => { fs.mkdirSync(p, { recursive: true }); return null; });
row('mkdirSync existing', 'mkdirSync', ['sub'], (p) => { fs.mkdirSync(p, { recursive: true }); return null; });
row('mkdirSync under a file', 'mkdirSync', ['empty/x'], (p) => { fs.mkdirSync(p, { recursive: true }); return null; });
row('copyFileSync', 'copyFileSync', ['mode640', '{}/copied'], (p, q) => { fs.copyFileSync(p, q); fs.chmodSync(q, fs.statSync(p).mode & 0o7777); return null; });
row('copyFileSync missing source', 'copyFileSync', ['missing', '{}/copied2'], (p, q) => { fs.copyFileSync(p, q); return null; });
row('copyFileSync into a missing folder', 'copyFileSync', ['text.txt', '{}/nofolder/x'], (p, q) => { fs.copyFileSync(p, q); return null; });
row('rmSync link to a folder', 'rmSync', ['link_dir'], (p) => { fs.rmSync(p, { recursive: true, force: true }); return null; });
row('rmSync tree', 'rmSync', ['sub/deep'], (p) => { fs.rmSync(p, { recursive: true, force: true }); return null; });
row('rmSync missing', 'rmSync', ['missing'], (p) => { fs.rmSync(p, { recursive: true, force: true }); return null; });
row('unlinkSync file', 'unlinkSync', ['empty'], (p) => { fs.rmSync(p, { recursive: true, force: true }); return null; });
row('unlinkSync dangling', 'unlinkSync', ['dangling'], (p) => { fs.rmSync(p, { recursive: true, force: true }); return null; });

function place(dir, value) {
  if (typeof value !== 'string') return value;
  if (value.startsWith('{}/')) return path.join(dir, value.slice(3));
  return path.join(dir, value);
}

// The emulation's answers, all in one run of the oracle program.
const input = calls.map((c) => JSON.stringify({
  method: c.method,
  args: c.args.map((a, i) => (i === 0 || (typeof a === 'string' && a.startsWith('{}/')) ? place(oursDir, a) : a)),
})).join('\n') + '\n';
const run = spawnSync(oracle, [userData], { input, encoding: 'utf8' });
assert.strictEqual(run.status, 0, run.stderr);
const answers = run.stdout.trim().split('\n').map((l) => JSON.parse(l));
assert.strictEqual(answers.length, calls.length);

let failures = 0;
calls.forEach((c, i) => {
  let expected;
  try {
    const args = c.args.map((a, k) => (k === 0 || (typeof a === 'string' && a.startsWith('{}/')) ? place(nodeDir, a) : a));
    expected = { ok: c.node(...args) };
  } catch (e) {
    expected = { errno: -e.errno };
  }
  const got = answers[i];
  let actual;
  if ('ok' in got) {
    actual = { ok: got.ok };
    if (c.method === 'statSync' && got.ok.isDirectory) actual.ok = { ...got.ok, size: null };
    if (c.method === 'readdirSync') actual.ok = [...got.ok].sort();
  } else {
    const m = /\(os error (\d+)\)$/.exec(got.error);
    actual = m ? { errno: Number(m[1]) } : { error: got.error };
  }
  try {
    assert.deepStrictEqual(actual, expected);
  } catch {
    failures++;
    console.error(`MISMATCH ${c.label}: emulation ${JSON.stringify(got)}, node ${JSON.stringify(expected)}`);
  }
});

// The trees the changes left behind.
function snapshot(dir) {
  const out = {};
  (function walk(rel) {
    const full = path.join(dir, rel);
    const st = fs.lstatSync(full);
    let entry = { mode: st.mode };
    if (st.isSymbolicLink()) entry = { link: path.relative(dir, fs.readlinkSync(full)) };
    else if (st.isFile()) entry.content = fs.readFileSync(full).toString('base64');
    out[rel || '.'] = entry;
    if (st.isDirectory()) for (const n of fs.readdirSync(full).sort()) walk(path.join(rel, n));
  })('');
  return out;
}
try {
  assert.deepStrictEqual(snapshot(oursDir), snapshot(nodeDir));
} catch (e) {
  failures++;
  console.error(`TREES DIFFER: ${e.message}`);
}
fs.rmSync(base, { recursive: true, force: true });
if (failures) {
  console.error(`${failures} of ${calls.length} rows differ from Node`);
  process.exit(1);
}
console.log(`${calls.length} rows agree with Node`);
