'use strict';
// One worker-thread scenario in a fresh process. The main thread of this
// process never loads the module: only its workers do, so the module's life
// ends with theirs. Prints one JSON line of observations; the parent judges
// the process by how it ends (exit status, signal, stderr).
//
//   node worker_child.js alone
//   node worker_child.js shared
//   node worker_child.js pending <workers> <calls per worker> <terminate|exit|callback>
//
// "shared": the main thread loads and uses the module first, then a worker
// uses it too.
//
// "pending": a version server on 127.0.0.1 holds every request, each worker
// asks getApplicationInfo `calls` times with a callback, and once the server
// holds at least one request (so answers are certainly outstanding) every
// worker is ended while the held requests are answered: the late answers race
// the teardown of the workers that asked for them. With "callback" each
// worker ends itself with process.exit() inside its first answer's callback,
// while its other answers arrive.
const http = require('node:http');
const {Worker} = require('node:worker_threads');
const {modulePath, decode} = require('./lathe');

const [scenario, workerArg, callArg, endArg] = process.argv.slice(2);

function workerCode(calls, listen, exitInCallback) {
  return `
    const {parentPort} = require('node:worker_threads');
    const mod = require(${JSON.stringify(modulePath)});
    let answered = 0;
    // A synchronous call and calls answered from the pool.
    mod.getJobStatus(new Uint8Array(0));
    for (let i = 0; i < ${calls}; ++i) {
      mod.getApplicationInfo(new Uint8Array(0), (bytes) => {
        ++answered;
        parentPort.postMessage({answer: Array.from(bytes)});
        if (${exitInCallback}) process.exit(0);
      });
    }
    parentPort.postMessage({called: ${calls}});
    if (${listen}) parentPort.on('message', () => process.exit(0));`;
}

function startWorker(calls, listen, exitInCallback = false) {
  const worker = new Worker(workerCode(calls, listen, exitInCallback), {eval: true});
  const state = {worker, answers: [], called: false, exitCode: null, error: null};
  state.exited = new Promise((resolve) => {
    worker.on('message', (m) => {
      if (m.called !== undefined) state.called = true;
      if (m.answer) state.answers.push(m.answer);
    });
    worker.on('error', (e) => { state.error = String(e); });
    worker.on('exit', (code) => { state.exitCode = code; resolve(); });
  });
  state.calledPromise = new Promise((resolve) => {
    worker.on('message', (m) => { if (m.called !== undefined) resolve(); });
  });
  return state;
}

// Holds every request until `release`; afterwards answers at once.
async function holdingServer() {
  const held = [];
  let released = false;
  let received = 0;
  let answered = 0;
  let onFirst = null;
  const firstRequest = new Promise((resolve) => { onFirst = resolve; });
  const answer = (res) => {
    res.writeHead(200, {'Content-Type': 'application/json', 'Connection': 'close'});
    res.end('{}', () => { ++answered; });
  };
  const server = http.createServer((req, res) => {
    ++received;
    onFirst();
    req.resume();
    if (released) answer(res); else held.push(res);
  });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  return {
    base: `http://127.0.0.1:${server.address().port}`,
    firstRequest,
    release() { released = true; for (const res of held.splice(0)) answer(res); },
    counts: () => ({received, answered}),
    close: () => new Promise((resolve) => { server.closeAllConnections(); server.close(resolve); }),
  };
}

// The engine's threads of this process: [thread id, kernel name].
function engineThreads() {
  const fs = require('node:fs');
  // A thread that ended since the listing has no name to read.
  const nameOf = (tid) => {
    try {
      return fs.readFileSync(`/proc/self/task/${tid}/comm`, 'utf8').trim();
    } catch {
      return '';
    }
  };
  return fs.readdirSync('/proc/self/task').map((tid) => [tid, nameOf(tid)])
      .filter(([, name]) => name.startsWith('lt_'));
}

const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

// Each pool thread names itself once it first runs; on a busy machine the
// last of the API pool's 20 may not have run yet when the worker ends.
async function namedEngineThreads() {
  const deadline = Date.now() + 10000;
  for (;;) {
    const threads = engineThreads();
    const api = threads.filter(([, name]) => name.startsWith('lt_api/')).length;
    if (api >= 20 || Date.now() > deadline) return threads;
    await sleep(20);
  }
}

async function alone() {
  // The worker gets its answer and then ends by itself.
  const state = startWorker(1, false);
  await state.exited;
  return {exitCode: state.exitCode, answers: state.answers.length, error: state.error,
          firstAnswer: state.answers[0] || null, threads: await namedEngineThreads()};
}

async function shared() {
  const mod = require(modulePath);
  const onMain = decode('GetJobStatusResponse', mod.getJobStatus(new Uint8Array(0)));
  const state = startWorker(1, false);
  await state.exited;
  return {exitCode: state.exitCode, answers: state.answers.length, error: state.error,
          firstAnswer: state.answers[0] || null, mainStatus: onMain.status};
}

async function pending() {
  const workers = Number(workerArg);
  const calls = Number(callArg);
  const server = await holdingServer();
  process.env.DIOPTRA_LATHE_VERSION_SERVER = server.base;
  const states = [];
  for (let i = 0; i < workers; ++i) {
    states.push(startWorker(calls, endArg === 'exit', endArg === 'callback'));
  }
  await Promise.all(states.map((s) => s.calledPromise));
  await server.firstRequest;
  const total = workers * calls;
  for (const s of states) {
    if (endArg === 'exit') s.worker.postMessage('exit');
    if (endArg === 'terminate') s.worker.terminate();
  }
  server.release();
  await Promise.all(states.map((s) => s.exited));
  // Every call still reaches the server, whose worker is gone by now; wait
  // until all of them were answered so that the pool has nothing left to
  // fetch when this process ends.
  while (server.counts().answered < total) await sleep(10);
  await server.close();
  const answers = states.reduce((n, s) => n + s.answers.length, 0);
  return {exitCodes: states.map((s) => s.exitCode), errors: states.map((s) => s.error),
          answers, total, server: server.counts()};
}

const scenarios = {alone, shared, pending};
scenarios[scenario]().then((result) => process.stdout.write(JSON.stringify(result) + '\n'));
