'use strict';
// Calls every exported function with every shape of arguments the shell
// could pass and records what came back and when the callback ran. Used by
// the protocol test, and by a child process that must then exit by itself.
const {FUNCTIONS} = require('./lathe');

// Bytes that no message parses: a length-delimited field 1 claiming 16
// bytes where only one follows.
const GARBAGE = new Uint8Array([0x0a, 0x10, 0x01]);

// A request inside a window of a larger buffer whose other bytes are not a
// valid message: only a reader of the window's own bytes accepts it.
function windowed(bytes) {
  const big = new ArrayBuffer(bytes.length + 64);
  new Uint8Array(big).fill(0xff);
  const view = new Uint8Array(big, 32, bytes.length);
  view.set(bytes);
  return view;
}

const VARIANTS = [
  {name: 'no argument', args: () => []},
  {name: 'string', args: () => ['bytes?']},
  {name: 'ArrayBuffer', args: () => [new ArrayBuffer(4)]},
  {name: 'number', args: () => [42]},
  {name: 'Buffer', args: (req) => [Buffer.from(req)]},
  {name: 'Buffer with callback', args: (req, cb) => [Buffer.from(req), cb], callback: true},
  {name: 'window of a larger buffer', args: (req, cb) => [windowed(req), cb], callback: true},
  {name: '(bytes, 42)', args: (req) => [req, 42]},
  {name: '(bytes, undefined)', args: (req) => [req, undefined]},
  {name: '(bytes, fn, x)', args: (req, cb) => [req, cb, 'x'], callback: true},
  {name: 'garbage bytes with callback', args: (req, cb) => [GARBAGE, cb], callback: true},
];

// Requests that parse and touch nothing outside a temporary home.
const REQUESTS = {
  getJobStatus: {job_id: 77},
  cancelJob: {job_id: 77},
  pauseJobs: {is_paused: false},
  getVideoInfo: {input_video_path: '/nonexistent/in.mp4'},
  getFramePreview: {session_id: -1},
  getPhotoInfo: {input_photo_path: '/nonexistent/in.jpg'},
};

async function runMatrix(mod, encode) {
  const results = [];
  for (const fn of FUNCTIONS) {
    const request = encode(fn.request, REQUESTS[fn.js] || {});
    for (const variant of VARIANTS) {
      const entry = {fn, variant: variant.name, calls: [], syncCalls: 0};
      let returned = false;
      const callback = (...args) => {
        entry.calls.push({args, sync: !returned});
      };
      entry.returnValue = mod[fn.js](...variant.args(request, callback));
      returned = true;
      entry.syncCalls = entry.calls.length;
      results.push(entry);
    }
  }
  // Let the pool answer: a photo call's answer waits for its job process to
  // start, which a busy machine slows down. Then a while longer, in which a
  // second answer would show.
  const answered = (e) => e.fn.kind !== 'pool' ||
      !['Buffer with callback', 'window of a larger buffer'].includes(e.variant) || e.calls.some((c) => !c.sync);
  for (const until = Date.now() + 60000; Date.now() < until && !results.every(answered);) {
    await new Promise((resolve) => setTimeout(resolve, 20));
  }
  await new Promise((resolve) => setTimeout(resolve, 1500));
  return results;
}

module.exports = {runMatrix, VARIANTS, GARBAGE, windowed};
