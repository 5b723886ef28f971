'use strict';
// A Node host of its own for call_context.test.js: loads the module named in
// its one argument (a JSON object {module, steps}) and runs the steps in
// order, printing one JSON line per step. Steps:
//   {op: 'chdir', to} | {op: 'umask', mask}    as the shell would, between calls
//   {op: 'photo', fn, fields}                  a photo call, to its answer
//   {op: 'inject', request} | {op: 'transcode', request}
//                                              queues the job; its id
//   {op: 'finish'}                             every job queued so far, to its
//                                              end: their last statuses
//   {op: 'burst', fn, fields: [...]}           the photo calls all at once, to
//                                              their answers
//   {op: 'job_processes', at_least, within_ms} this host's job processes once
//                                              there are `at_least` (or when
//                                              `within_ms` has passed)
//   {op: 'job_processes', at_most, within_ms}  ... once there are `at_most`
//   {op: 'fs', call, args}                     fs[call](...args), as the user
//                                              would meanwhile (renameSync, ...)
const fs = require('node:fs');
const {encode, decode, jobProcesses} = require('./lathe.js');

const spec = JSON.parse(process.argv[2]);
const mod = require(spec.module);
const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));
const queued = [];

const photo = (fn, fields) => new Promise((resolve) => {
  const method = `${fn[0].toUpperCase()}${fn.slice(1)}`;
  mod[fn](encode(`${method}Request`, fields), (bytes) => resolve(decode(`${method}Response`, bytes).status));
});

function queue(method, request) {
  const answer = decode(`${method}Response`, mod[`${method[0].toLowerCase()}${method.slice(1)}`](
      encode(`${method}Request`, request)));
  if (!answer.status.success) return {refused: answer.status.error_detail};
  queued.push(answer.job_status.job_id);
  return {job_id: answer.job_status.job_id};
}

async function finish(id) {
  for (;;) {
    const s = decode('GetJobStatusResponse', mod.getJobStatus(encode('GetJobStatusRequest', {job_id: id}))).job_status;
    if (s.job_status !== 'STATUS_QUEUED' && s.job_status !== 'STATUS_PROCESSING') return s;
    await sleep(5);
  }
}

async function processes({at_least: atLeast, at_most: atMost, within_ms: withinMs}) {
  const start = Date.now();
  for (;;) {
    const pids = jobProcesses();
    const done = (atLeast !== undefined && pids.length >= atLeast) || (atMost !== undefined && pids.length <= atMost);
    if (done || Date.now() - start > withinMs) return {pids, ms: Date.now() - start};
    await sleep(20);
  }
}

const STEPS = {
  chdir: ({to}) => { process.chdir(to); return {}; },
  umask: ({mask}) => { process.umask(mask); return {}; },
  photo: ({fn, fields}) => photo(fn, fields),
  inject: ({request}) => queue('AddInjectMetadataJob', request),
  transcode: ({request}) => queue('AddTranscodeJob', request),
  finish: async () => {
    const statuses = [];
    for (const id of queued.splice(0)) statuses.push(await finish(id));
    return {statuses};
  },
  burst: async ({fn, fields}) => ({answers: await Promise.all(fields.map((f) => photo(fn, f)))}),
  job_processes: processes,
  fs: ({call, args}) => { fs[call](...args); return {}; },
};

(async () => {
  for (const step of spec.steps) console.log(JSON.stringify(await STEPS[step.op](step)));
  process.exit(0);
})();
