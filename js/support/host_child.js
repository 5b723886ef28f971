'use strict';
// A desktop shell in miniature, in a process of its own that leads its own
// process group (the parent starts it detached), as a shell started from a
// terminal leads the terminal's foreground group. It loads the module, runs
// one conversion, meets the job as the scenario says, and prints one JSON
// line of observations.
//   node host_child.js SCENARIO INPUT OUTPUT SIZE [SIGNAL]
const {jobProcesses, modulePath, encode, decode, sbsToTopBottomRequest} = require('./lathe');

const mod = require(modulePath);
// The process started at the load serves the first conversion and leaves
// with it; a later one starts its own: the host's job process is the
// conversion's.
const [scenario, input, output, size, signal] = process.argv.slice(2);
const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

// What `fn` returned and how long it took, in milliseconds.
function timed(fn) {
  const start = process.hrtime.bigint();
  const result = fn();
  return [result, Number(process.hrtime.bigint() - start) / 1e6];
}

const status = (id) => decode('GetJobStatusResponse',
                              mod.getJobStatus(encode('GetJobStatusRequest', {job_id: id}))).job_status;


async function finish(id) {
  for (;;) {
    const s = status(id);
    if (s.job_status !== 'STATUS_QUEUED' && s.job_status !== 'STATUS_PROCESSING') return s;
    await sleep(5);
  }
}

const pauseJobs = (paused) => decode('PauseJobsResponse',
                                     mod.pauseJobs(encode('PauseJobsRequest', {is_paused: paused}))).status;

// A conversion under way in its job process, past `progress` and paused
// there (held between two frames, so that the scenario meets it running
// whatever the machine's speed). A starved host may see a short job only
// once it ended: another is started then.
async function pausedJob(progress) {
  for (let attempt = 1; ; ++attempt) {
    const answer = decode('AddTranscodeJobResponse', mod.addTranscodeJob(
        encode('AddTranscodeJobRequest', sbsToTopBottomRequest(input, output, Number(size)))));
    if (!answer.status.success) throw new Error(answer.status.error_detail);
    const id = answer.job_status.job_id;
    let pids = [];
    let ended = null;
    for (;;) {
      const s = status(id);
      if (s.job_status !== 'STATUS_QUEUED' && s.job_status !== 'STATUS_PROCESSING') {
        ended = s;
        break;
      }
      if (pids.length === 0) pids = jobProcesses();
      if (pids.length === 1 && s.progress > progress) break;
      await sleep(pids.length === 0 ? 5 : 1);
    }
    if (ended === null) {
      if (!pauseJobs(true).success) throw new Error('the job did not pause');
      // Held: unless it ended in between.
      await sleep(200);
      const s = status(id);
      if (s.job_status === 'STATUS_QUEUED' || s.job_status === 'STATUS_PROCESSING') return {id, pid: pids[0]};
      pauseJobs(false);
      ended = s;
    }
    if (attempt === 3) throw new Error(`the job ended early, three times: ${JSON.stringify(ended)}`);
    // The next job's process is told apart from this one's once it is gone.
    for (let i = 0; i < 1000 && jobProcesses().length > 0; ++i) await sleep(10);
  }
}

const scenarios = {
  // A terminal's Ctrl-C (Ctrl-\) goes to its foreground process group,
  // here the host's own; the host handles the signal and goes on.
  async signal() {
    let received = 0;
    let handled;
    const handledOnce = new Promise((resolve) => (handled = resolve));
    process.on(signal, () => {
      ++received;
      handled();
    });
    const {id, pid} = await pausedJob(0.15);
    process.kill(-process.pid, signal);
    await Promise.race([handledOnce, sleep(10000)]);
    // Time for the signal to reach any other process of the group.
    await sleep(300);
    const midJob = status(id).job_status === 'STATUS_PROCESSING';
    pauseJobs(false);
    const s = await finish(id);
    return {received, midJob, state: s.job_status, error: s.status && s.status.error_detail, jobPid: pid};
  },
  // The job process stopped (a signal, a debugger, a frozen cgroup) while
  // the user pauses and resumes and the interface polls.
  async stopped() {
    const {id, pid} = await pausedJob(0.1);
    process.kill(pid, 'SIGSTOP');
    const calls = 2000;
    let slowestPause = 0;
    let slowestStatus = 0;
    let refused = 0;
    let polls = 0;
    for (let i = 0; i < calls; ++i) {
      // Pause first, resume last.
      const [bytes, ms] = timed(() => mod.pauseJobs(encode('PauseJobsRequest', {is_paused: i % 2 === 0})));
      slowestPause = Math.max(slowestPause, ms);
      if (!decode('PauseJobsResponse', bytes).status.success) ++refused;
      if (i % 50 === 0) {
        const [s, statusMs] = timed(() => status(id));
        const [, allMs] = timed(() => mod.getAllJobStatuses(new Uint8Array(0)));
        slowestStatus = Math.max(slowestStatus, statusMs, allMs);
        if (s.job_status === 'STATUS_PROCESSING') ++polls;
      }
    }
    process.kill(pid, 'SIGCONT');
    const s = await finish(id);
    return {calls, refused, polls, slowestPause, slowestStatus, state: s.job_status, error: s.status && s.status.error_detail};
  },
};

scenarios[scenario]().then((result) => {
  process.stdout.write(JSON.stringify(result) + '\n');
  process.exit(0);
}, (error) => {
  process.stderr.write(`${error.stack}\n`);
  process.exit(1);
});
