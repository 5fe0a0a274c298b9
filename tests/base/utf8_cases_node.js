// The UTF-8 table of utf8_test.cpp must say what a page's TextDecoder says for each row.
'use strict';
const fs = require('fs');
const rows = JSON.parse(fs.readFileSync(process.argv[2], 'utf8'));
const decoder = new TextDecoder('utf-8');
let failures = 0;
for (const row of rows) {
  const bytes = row.bytes === '' ? [] : row.bytes.split(' ').map((h) => parseInt(h, 16));
  const got = decoder.decode(Uint8Array.from(bytes));
  if (got !== row.decoded) {
    failures++;
    console.error(`${row.note}: TextDecoder gives ${JSON.stringify(got)}, the table says ${JSON.stringify(row.decoded)}`);
  }
}
console.log(`${rows.length - failures}/${rows.length} rows agree with TextDecoder`);
process.exit(failures ? 1 : 0);
