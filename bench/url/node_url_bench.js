// The same corpus through Node's URL, timed the way url_bench times ours; prints URLs per second.
'use strict';
const fs = require('fs');
const rows = fs.readFileSync(process.argv[2], 'utf8').split('\n')
  .filter((l) => l && !l.startsWith('#')).map((l) => l.split('\t'));
const seconds = Number(process.argv[3] || 1);
let sink = 0;
function pass() {
  for (const [input, base] of rows) {
    const u = base === undefined ? new URL(input) : new URL(input, base);
    sink += u.href.length;
  }
}
for (let i = 0; i < 3000; i++) pass();  // warm up the JIT
let passes = 0;
const start = process.hrtime.bigint();
let elapsed = 0;
while (elapsed < seconds) {
  for (let i = 0; i < 50; i++) pass();
  passes += 50;
  elapsed = Number(process.hrtime.bigint() - start) / 1e9;
}
console.log(JSON.stringify({ urls_per_second: (passes * rows.length) / elapsed, sink }));
