'use strict';
// Photo calls made by a process of its own, which the parent may start as
// another user (a permission the parent, running as root, would not be
// refused). Takes one JSON argument, a list of {fn, fields}; makes the calls
// one after the other and prints the list of answer statuses as one JSON line.
//
//   node photo_call_child.js '[{"fn": "convertStereoPhoto", "fields": {...}}]'
const {modulePath, encode, decode} = require('./lathe');

const mod = require(modulePath);
const calls = JSON.parse(process.argv[2]);

function call({fn, fields}) {
  const method = `${fn[0].toUpperCase()}${fn.slice(1)}`;
  return new Promise((resolve) => {
    mod[fn](encode(`${method}Request`, fields), (bytes) => resolve(decode(`${method}Response`, bytes).status));
  });
}

(async () => {
  const statuses = [];
  for (const c of calls) statuses.push(await call(c));
  process.stdout.write(`${JSON.stringify(statuses)}\n`);
})();
