'use strict';
// Runs the whole argument matrix and then simply ends its script: the
// process must exit on its own (no handle left open on the event loop).
const {modulePath, encode} = require('./lathe');
const {runMatrix} = require('./matrix');

const mod = require(modulePath);
runMatrix(mod, encode).then((results) => {
  const calls = results.reduce((n, r) => n + r.calls.length, 0);
  process.stdout.write(JSON.stringify({entries: results.length, calls}) + '\n');
});
