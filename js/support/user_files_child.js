'use strict';
// A Node host of its own for user_files.test.js: loads the module named in
// its one argument (a JSON object {module, steps}) and runs the steps in
// order, printing one JSON line per step with what the module answered.
// Steps:
//   {op: 'transcode', request, cancel: true}   cancels as soon as it is queued
//   {op: 'transcode', request, cancel_at: 0.3} cancels once the job's
//                                              progress passes 0.3
//   {op: 'transcode', request, kill_at: 0.2}   SIGKILLs this host once the
//                                              job's progress passes 0.2
//                                              (held there first; a job
//                                              that ended first is answered;
//                                              the sweeps this host started
//                                              ended first, so that what the
//                                              kill leaves stays for the
//                                              next start)
//   {op: 'transcode', request, kill_job_process_at: 0.2}
//                                              SIGKILLs the job process instead
//   {op: 'transcode', request, remove_at: 0.3, remove: dir}
//                                              removes the folder `dir` (and
//                                              all in it) once the job's
//                                              progress passes 0.3
//   {op: 'transcode', request, pause_at: 0.2, paused: file, resume: file}
//                                              pauses the jobs once the job's
//                                              progress passes 0.2, writes
//                                              `paused` ("ended" in it where
//                                              the job ended before it was
//                                              held), and resumes them
//                                              once `resume` exists
//   {op: 'wait_for', path, ready: file}        writes `ready`, then waits
//                                              (without a timeout) until
//                                              `path` exists
//   {op: 'transcode', request, place: {at: 0.1, from, to}}
//                                              once the job's progress passes
//                                              0.1, holds the job and puts a
//                                              copy of `from` at `to` (whole,
//                                              by a rename, as another export
//                                              would), then resumes it; the
//                                              answer then says placed: true
//   {op: 'transcode', request, cancel_on: file} cancels once `file` exists
// A cancelled job's answer says ms_after_cancel: how long it ran on.
//   {op: 'inject', request} | {op: 'videoInfo', path}
//   {op: 'preview', request} | {op: 'calibration', request}
//   {op: 'photo', fn: 'splitStereoPhoto', fields}   any photo call
//   {op: 'setUiConfig', ui_config}             stores the settings and waits
//                                              for their write (1.5 s)
// A step that has not ended after `timeout_ms` (STEP_MS in lathe.js) prints
// {timeout: true} and the host goes on with the next one; a conversion's
// time counts from its last progress, so that a loaded machine's slow one
// is not cut off.
const {execFileSync} = require('node:child_process');
const fs = require('node:fs');
const {STEP_MS, encode, decode, jobProcesses} = require('./lathe.js');

const spec = JSON.parse(process.argv[2]);
const mod = require(spec.module);
const timeoutMs = spec.timeout_ms || STEP_MS;

const jobStatus = (id) => decode('GetJobStatusResponse',
                                 mod.getJobStatus(encode('GetJobStatusRequest', {job_id: id}))).job_status;


// Pauses the jobs and waits for the pause to land: true while job `id`
// still runs then. A starved host may see the progress late, when a short
// job has already ended.
function holdJobs(id) {
  mod.pauseJobs(encode('PauseJobsRequest', {is_paused: true}));
  execFileSync('sleep', ['0.2']);
  const held = jobStatus(id).job_status;
  return held === 'STATUS_QUEUED' || held === 'STATUS_PROCESSING';
}

// Waits, up to a minute, until no sweep that this host or its job
// processes started still runs. On a busy machine one started at the load
// may begin only after a kill, and settle what the killed host left before
// the next start can.
function sweepsEnded() {
  const pause = new Int32Array(new SharedArrayBuffer(4));
  const sweeping = () => fs.readdirSync('/proc').filter((n) => /^[0-9]+$/.test(n)).some((n) => {
    try {
      const argv = fs.readFileSync(`/proc/${n}/cmdline`, 'utf8').split('\0');
      if (!argv[0].endsWith('dioptra_lathe_job') || !argv.slice(1).includes(String(process.pid))) return false;
      const stat = fs.readFileSync(`/proc/${n}/stat`, 'utf8');
      const [state, ppid] = stat.slice(stat.lastIndexOf(')') + 2).split(' ');
      // A job process is this host's child and names no mode; a sweep
      // forked by one is that process's child.
      return state !== 'Z' && (Number(ppid) !== process.pid || argv.some((a) => a.startsWith('--')));
    } catch {
      return false;
    }
  });
  for (const start = Date.now(); sweeping() && Date.now() - start < 60000;) Atomics.wait(pause, 0, 0, 25);
}

function waitForJob(id, killAt, killJobProcessAt, cancelAt, removeAt, remove, pause = {}, place, cancelOn) {
  let start = Date.now();
  let killed = false;
  let pauseAt = pause.at;
  let pausedSince;
  let placed = false;
  let cancelledAt;
  let lastProgress;
  return new Promise((resolve) => {
    const poll = () => {
      const s = jobStatus(id);
      const running = s.job_status === 'STATUS_QUEUED' || s.job_status === 'STATUS_PROCESSING';
      if (s.progress !== lastProgress) {
        lastProgress = s.progress;
        start = Date.now();
      }
      if (pauseAt !== undefined && running && s.progress > pauseAt) {
        fs.writeFileSync(pause.paused, holdJobs(id) ? '' : 'ended');
        pauseAt = undefined;
        pausedSince = Date.now();
      }
      if (pausedSince !== undefined) {
        if (!fs.existsSync(pause.resume)) return setTimeout(poll, 10);
        mod.pauseJobs(encode('PauseJobsRequest', {is_paused: false}));
        // The time paused does not count against the step.
        start += Date.now() - pausedSince;
        pausedSince = undefined;
      }
      if (killAt !== undefined && running && s.progress > killAt) {
        // Held first, as below; a job that ended before it was held is
        // answered as it ended.
        if (holdJobs(id)) {
          sweepsEnded();
          process.kill(process.pid, 'SIGKILL');
        }
        mod.pauseJobs(encode('PauseJobsRequest', {is_paused: false}));
        killAt = undefined;
      }
      if (killJobProcessAt !== undefined && !killed && running && s.progress > killJobProcessAt) {
        // Held first, so that a short job cannot finish before the kill
        // lands, however busy the machine.
        holdJobs(id);
        for (const pid of jobProcesses()) process.kill(pid, 'SIGKILL');
        mod.pauseJobs(encode('PauseJobsRequest', {is_paused: false}));
        killed = true;
      }
      if (removeAt !== undefined && running && s.progress > removeAt) {
        fs.rmSync(remove, {recursive: true, force: true});
        removeAt = undefined;
      }
      if (place !== undefined && !placed && running && s.progress > place.at) {
        mod.pauseJobs(encode('PauseJobsRequest', {is_paused: true}));
        const copy = `${place.to}.arriving`;
        fs.copyFileSync(place.from, copy);
        fs.renameSync(copy, place.to);
        mod.pauseJobs(encode('PauseJobsRequest', {is_paused: false}));
        placed = true;
      }
      if (cancelOn !== undefined && running && fs.existsSync(cancelOn)) {
        cancelOn = undefined;
        cancelAt = -1;
      }
      if (cancelAt !== undefined && running && s.progress > cancelAt) {
        mod.cancelJob(encode('CancelJobRequest', {job_id: id}));
        cancelledAt = Date.now();
        cancelAt = undefined;
      }
      if (!running) {
        return resolve({...s, ...(placed ? {placed} : {}),
                        ...(cancelledAt !== undefined ? {ms_after_cancel: Date.now() - cancelledAt} : {})});
      }
      if (Date.now() - start > timeoutMs) return resolve({timeout: true, last: s});
      setTimeout(poll, 2);
    };
    poll();
  });
}

function withCallback(call, response) {
  return new Promise((resolve) => {
    const timer = setTimeout(() => resolve({timeout: true}), timeoutMs);
    call((bytes) => {
      clearTimeout(timer);
      resolve(decode(response, bytes));
    });
  });
}

async function runStep(step) {
  switch (step.op) {
    case 'transcode': {
      const answer = decode('AddTranscodeJobResponse',
                            mod.addTranscodeJob(encode('AddTranscodeJobRequest', step.request)));
      if (!answer.status.success) return {refused: answer.status};
      const id = answer.job_status.job_id;
      if (step.cancel) mod.cancelJob(encode('CancelJobRequest', {job_id: id}));
      return waitForJob(id, step.kill_at, step.kill_job_process_at, step.cancel_at, step.remove_at, step.remove,
                        {at: step.pause_at, paused: step.paused, resume: step.resume}, step.place,
                        step.cancel_on);
    }
    case 'inject': {
      const answer = decode('AddInjectMetadataJobResponse',
                            mod.addInjectMetadataJob(encode('AddInjectMetadataJobRequest', step.request)));
      if (!answer.status.success) return {refused: answer.status};
      return waitForJob(answer.job_status.job_id);
    }
    case 'videoInfo':
      return withCallback((cb) => mod.getVideoInfo(
          encode('GetVideoInfoRequest', {input_video_path: step.path}), cb), 'GetVideoInfoResponse');
    case 'preview':
      return withCallback((cb) => mod.getFramePreview(
          encode('GetFramePreviewRequest', step.request), cb), 'GetFramePreviewResponse');
    case 'calibration':
      return withCallback((cb) => mod.getStitchCalibration(
          encode('GetStitchCalibrationRequest', step.request), cb), 'GetStitchCalibrationResponse');
    case 'setUiConfig': {
      const answer = decode('SetUiConfigResponse',
                            mod.setUiConfig(encode('SetUiConfigRequest', {ui_config: step.ui_config})));
      // The settings are written half a second after the change.
      await new Promise((resolve) => setTimeout(resolve, 1500));
      return answer;
    }
    case 'photo': {
      const method = `${step.fn[0].toUpperCase()}${step.fn.slice(1)}`;
      return withCallback((cb) => mod[step.fn](encode(`${method}Request`, step.fields), cb), `${method}Response`);
    }
    case 'wait_for':
      if (step.ready) fs.writeFileSync(step.ready, '');
      while (!fs.existsSync(step.path)) await new Promise((resolve) => setTimeout(resolve, 10));
      return {waited: true};
    default:
      throw new Error(`unknown step ${step.op}`);
  }
}

(async () => {
  for (const step of spec.steps) {
    console.log(JSON.stringify(await runStep(step)));
  }
  // A job or callback stuck on a FIFO would otherwise keep the host alive.
  process.exit(0);
})();
