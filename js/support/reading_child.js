'use strict';
// The reading calls made by a host of their own, one after another (all at
// once with `parallel`, answered in the order made). Takes one JSON
// argument: {module, calls: [{fn, fields}], trace, watch, parallel}
// (`fn` "cancelledInjection": an injection of `fields` cancelled
// `cancelAfterMs` after it was queued, answered by its end); prints
// one JSON line per call (addTranscodeJob: its job's last status, for its
// answer; {op: 'remove', path} removes a file and {op: 'cut', path, from}
// puts a third of `from` in its place, as an update cut short would, each
// answered {done}): its answer (decoded), how many lines the file
// `trace` held after it (support/read_crash.c writes them), how long it
// took, and, with `watch` (a folder), how many of this process's
// descriptors are open under it and how many of its threads wait
// uninterruptibly (state D); then exits 0.
//
//   node reading_child.js '{"module": "...", "calls": [{"fn": "getPhotoInfo", "fields": {...}}]}'
const fs = require('node:fs');
const {encode, decode} = require('./lathe');

const {module: modulePath, calls, trace, watch, parallel} = JSON.parse(process.argv[2]);
const mod = require(modulePath);

const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

// An injection queued, cancelled `cancelAfterMs` later, and followed to its
// end: its last status, and how long after the cancel it came.
async function cancelledInjection(fields, cancelAfterMs) {
  const status = (id) => decode('GetJobStatusResponse',
                                mod.getJobStatus(encode('GetJobStatusRequest', {job_id: id}))).job_status;
  const id = decode('AddInjectMetadataJobResponse',
                    mod.addInjectMetadataJob(encode('AddInjectMetadataJobRequest', fields))).job_status.job_id;
  await sleep(cancelAfterMs);
  const before = status(id);
  const start = Date.now();
  const cancel = decode('CancelJobResponse', mod.cancelJob(encode('CancelJobRequest', {job_id: id}))).status;
  for (;;) {
    const s = status(id);
    if (s.job_status !== 'STATUS_QUEUED' && s.job_status !== 'STATUS_PROCESSING') {
      return {status: {success: true}, before, cancel, job: s, cancelMs: Date.now() - start};
    }
    await sleep(5);
  }
}

async function transcode(fields) {
  const queued = decode('AddTranscodeJobResponse', mod.addTranscodeJob(encode('AddTranscodeJobRequest', fields)));
  if (!queued.status.success) return queued;
  for (;;) {
    const {job_status: s} = decode('GetJobStatusResponse', mod.getJobStatus(
        encode('GetJobStatusRequest', {job_id: queued.job_status.job_id})));
    if (s.job_status !== 'STATUS_QUEUED' && s.job_status !== 'STATUS_PROCESSING') return s;
    await sleep(5);
  }
}

function fileOp({op, path, from}) {
  if (op === 'remove') fs.rmSync(path);
  if (op === 'cut') {
    const whole = fs.readFileSync(from);
    fs.writeFileSync(`${path}.new`, whole.subarray(0, Math.floor(whole.length / 3)), {mode: 0o755});
    fs.renameSync(`${path}.new`, path);
  }
  return {done: op};
}

function call({fn, fields, cancelAfterMs, op, path, from}) {
  if (op) return Promise.resolve(fileOp({op, path, from}));
  if (fn === 'addTranscodeJob') return transcode(fields);
  if (fn === 'cancelledInjection') return cancelledInjection(fields, cancelAfterMs);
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

// A descriptor or thread gone since the listing is not counted.
const held = () => fs.readdirSync('/proc/self/fd').filter((fd) => {
  try {
    return fs.readlinkSync(`/proc/self/fd/${fd}`).startsWith(watch);
  } catch (e) {
    return false;
  }
}).length;
const blocked = () => fs.readdirSync('/proc/self/task').filter((tid) => {
  try {
    return fs.readFileSync(`/proc/self/task/${tid}/stat`, 'utf8').replace(/^.*\) /s, '')[0] === 'D';
  } catch (e) {
    return false;
  }
}).length;

(async () => {
  if (parallel) {
    const start = Date.now();
    const answers = await Promise.all(calls.map((c) => call(c).then((answer) => ({answer, ms: Date.now() - start}))));
    for (const line of answers) process.stdout.write(`${JSON.stringify(line)}\n`);
    process.exit(0);
  }
  for (const c of calls) {
    const start = Date.now();
    const answer = await call(c);
    const line = {answer, traced: trace ? traced() : 0, ms: Date.now() - start};
    if (watch) Object.assign(line, {held: held(), blocked: blocked()});
    process.stdout.write(`${JSON.stringify(line)}\n`);
  }
  process.exit(0);
})();
