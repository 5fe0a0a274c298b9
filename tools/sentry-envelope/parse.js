// Reads one envelope from the file named by the first argument with the Sentry JavaScript SDK's
// own envelope parser and prints [header, [[itemHeader, payload], ...]] as JSON. The payload of a
// JSON item comes back parsed, so a wrong "length" or a broken line shows up as a failure.
'use strict';
const fs = require('fs');
const { parseEnvelope } = require('@sentry/core');

const bytes = fs.readFileSync(process.argv[2]);
const [header, items] = parseEnvelope(new Uint8Array(bytes));
// An item with a "length" comes back as its bytes: exactly that many, read as JSON here.
const decoded = items.map(([itemHeader, payload]) => [
  itemHeader,
  payload instanceof Uint8Array ? JSON.parse(new TextDecoder('utf-8', { fatal: true }).decode(payload)) : payload,
]);
process.stdout.write(JSON.stringify([header, decoded]));
