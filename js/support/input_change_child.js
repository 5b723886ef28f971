'use strict';
// Runs one addTranscodeJob to its end in a Node process of its own and
// changes the input file while the job reads it: once the job's progress
// passes `after`, the jobs are paused, the file is cut to `truncate` bytes
// or has `append` zero bytes added, and the jobs resume. Prints the job's
// last status as one line of JSON. Without a change it only runs the job.
//   node input_change_child.js MODULE '{"request": {...}, "after": 0.2, "truncate": 1234}'
// MODULE is the module to load: the build's own, which converts in a job
// process, or a copy alone in a folder, which converts in its own process.
const fs = require('node:fs');
const {encode, decode} = require('./lathe');

const [modulePath, json] = process.argv.slice(2);
const {request, after, truncate, append} = JSON.parse(json);
const mod = require(modulePath);
const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));
const status = (id) => decode('GetJobStatusResponse', mod.getJobStatus(encode('GetJobStatusRequest', {job_id: id}))).job_status;
const pause = (paused) => mod.pauseJobs(encode('PauseJobsRequest', {is_paused: paused}));
const running = (s) => s.job_status === 'STATUS_QUEUED' || s.job_status === 'STATUS_PROCESSING';

(async () => {
  const input = request.input_video_paths[0];
  const answer = decode('AddTranscodeJobResponse', mod.addTranscodeJob(encode('AddTranscodeJobRequest', request)));
  if (!answer.status.success) throw new Error(JSON.stringify(answer.status));
  const id = answer.job_status.job_id;
  let s = status(id);
  const change = truncate !== undefined || append !== undefined;
  while (change && running(s) && s.progress <= after) {
    await sleep(1);
    s = status(id);
  }
  // The change must fall inside the job, not after it.
  if (change && !running(s)) throw new Error(`the job ended before its progress passed ${after}: ${JSON.stringify(s)}`);
  pause(true);
  try {
    if (truncate !== undefined) fs.truncateSync(input, truncate);
    if (append !== undefined) fs.appendFileSync(input, Buffer.alloc(append));
  } finally {
    pause(false);
  }
  while (running(s = status(id))) await sleep(5);
  console.log(JSON.stringify(s));
  process.exit(0);
})().catch((error) => {
  pause(false);
  console.error(error.stack);
  process.exit(1);
});
