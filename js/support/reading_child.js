'use strict';
// The reading calls made by a host of their own, one after another. Takes
// one JSON argument: {module, calls: [{fn, fields}], trace}; prints one JSON
// line per call: its answer (decoded) and how many lines the file `trace`
// held after it (support/read_crash.c writes them), then exits 0.
//
//   node reading_child.js '{"module": "...", "calls": [{"fn": "getPhotoInfo", "fields": {...}}]}'
const fs = require('node:fs');
const {encode, decode} = require('./lathe');

const {module: modulePath, calls, trace} = JSON.parse(process.argv[2]);
const mod = require(modulePath);

function call({fn, fields}) {
  const method = `${fn[0].toUpperCase()}${fn.slice(1)}`;
  return new Promise((resolve) => {
    const immediate = mod[fn](encode(`${method}Request`, fields),
                              (bytes) => resolve(decode(`${method}Response`, bytes)));
    // A preview refused at once gets no callback.
    if (fn === 'getFramePreview') {
      const answer = decode(`${method}Response`, immediate);
      if (!answer.status.success) resolve(answer);
    }
  });
}

const traced = () => {
  try {
    return fs.readFileSync(trace, 'utf8').split('\n').filter((l) => l).length;
  } catch (e) {
    return 0;
  }
};

(async () => {
  for (const c of calls) {
    const answer = await call(c);
    process.stdout.write(`${JSON.stringify({answer, traced: trace ? traced() : 0})}\n`);
  }
  process.exit(0);
})();
