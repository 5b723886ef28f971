'use strict';
// A job that does not complete never replaces a file that came to its
// output's name meanwhile, and a cancel ends the job whatever the storage
// does: a share whose close stalls, or a job process that goes on using
// processor time after the cancel, holds neither the job nor the queue.
// Files are judged by md5 and ffprobe; conversions run through the job
// process and, where it applies, in the engine's own process.
const test = require('node:test');
const assert = require('node:assert/strict');
const crypto = require('node:crypto');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const {spawn, spawnSync} = require('node:child_process');

const {conversionRoads, FALLBACK, jobsOf, modulePath, probeVideo: probe, renameRefuser, repoDir, run, userFilesHost,
       encode, decode, withStallingShare: stallingShareIn} = require('./support/lathe');
const {crashShim, literal, recordText, records} = require('./support/crash_steps');

const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'lathe-cancel-storage-'));
fs.chmodSync(dir, 0o755);
test.after(() => fs.rmSync(dir, {recursive: true, force: true}));
const file = (name) => path.join(dir, name);
const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));
const md5 = (p) => crypto.createHash('md5').update(fs.readFileSync(p)).digest('hex');
const sha256 = (p) => crypto.createHash('sha256').update(fs.readFileSync(p)).digest('hex');
const hidden = (folder) => fs.readdirSync(folder).filter((n) => n.startsWith('.'));
// A share of this file's own whose closes, or all calls, stall on demand.
const withStallingShare = (t, name, body) => stallingShareIn(t, dir, name, body);
const newFolder = (name) => {
  const folder = file(name);
  fs.mkdirSync(folder, {recursive: true});
  fs.chmodSync(folder, 0o755);
  return folder;
};

function clip(name, seconds, {size = '320x160', source = 'testsrc', faststart = false} = {}) {
  if (!fs.existsSync(file(name))) {
    run('ffmpeg', ['-nostdin', '-v', 'error', '-y', '-f', 'lavfi', '-i', `${source}=duration=${seconds}:size=${size}:rate=25`,
                   '-c:v', 'libx264', '-pix_fmt', 'yuv420p', ...(faststart ? ['-movflags', '+faststart'] : []), file(name)]);
  }
  return file(name);
}
const longInput = () => clip('long.mp4', 8);
// Its index whole (at the front), its media data not: the job fails after
// some frames.
function cutInput() {
  const cut = file('cut.mp4');
  if (!fs.existsSync(cut)) {
    clip('whole_for_cut.mp4', 8, {faststart: true});
    fs.copyFileSync(file('whole_for_cut.mp4'), cut);
    fs.truncateSync(cut, Math.floor(fs.statSync(cut).size * 0.6));
  }
  return cut;
}
// Another export that comes to the output's name during the job: whole,
// 30 frames of another picture and size.
const otherExport = () => clip('other.mp4', 1.2, {size: '96x48', source: 'smptebars'});

const scaleRequest = (inputs, output, width = 160, height = 80) => ({
  input_video_paths: inputs, output_video_path: output, user_flow: 'USER_FLOW_VIDEO_CONVERT',
  frame_processor_options: {processor_type: 'TYPE_SCALE',
                            scale_frame_processor_options: {output_width: width, output_height: height}},
  encoder_options: {video_encoder_codec: 'VIDEO_CODEC_ID_H264'}});

// A file that comes to the free output's name while the job runs outlives
// the job's cancel or failure, untouched; nothing of the job's is left. With
// nothing there at its end, a cancelled job's file, which plays, is kept.
for (const road of conversionRoads(dir)) {
  test(`${road.name}: a file that came to the name during a job that then does not complete is kept`, () => {
    const folder = newFolder(`arrived-${road.fallback ? 'engine' : 'job'}`);
    const other = otherExport();
    const cases = [
      {name: 'cancelled', input: longInput(), cancel_at: 0.3, place: true, want: 'STATUS_CANCELLED'},
      {name: 'failed: input cut mid-file', input: cutInput(), place: true, want: 'STATUS_FAILED',
       detail: /^Failed to read input file/},
      {name: 'cancelled, nothing came', input: longInput(), cancel_at: 0.3, place: false, want: 'STATUS_CANCELLED'},
    ];
    const outputs = cases.map((c, i) => path.join(folder, `out${i}.mp4`));
    const steps = cases.map((c, i) => ({
      op: 'transcode', request: scaleRequest([c.input], outputs[i]), cancel_at: c.cancel_at,
      place: c.place ? {at: 0.1, from: other, to: outputs[i]} : undefined}));
    const {answers, log} = userFilesHost(dir, road, steps);
    assert.equal(road.fallback, FALLBACK.test(log), 'where the conversion ran');
    cases.forEach((c, i) => {
      const answer = answers[i];
      assert.equal(answer.job_status, c.want, `${c.name}: ${JSON.stringify(answer)}`);
      if (c.detail) assert.match(answer.status.error_detail, c.detail, c.name);
      if (c.place) {
        assert.equal(answer.placed, true, `${c.name}: the other file came while the job ran`);
        assert.equal(md5(outputs[i]), md5(other), `${c.name}: the other file is kept byte for byte`);
        assert.deepEqual(probe(outputs[i]), {width: 96, height: 48, frames: 30}, c.name);
      } else {
        const kept = probe(outputs[i]);
        assert.equal(kept && kept.width, 160, `${c.name}: what the job wrote plays: ${JSON.stringify(kept)}`);
        assert.ok(kept.frames > 0 && kept.frames < 200, `${c.name}: ${kept.frames} frames`);
      }
    });
    assert.deepEqual(hidden(folder), [], 'nothing of the jobs is left beside the outputs');
  });
}

// Message numbers and the protocol version, as the engine's build has them.
function wire() {
  const header = fs.readFileSync(
      path.join(repoDir, 'src', 'vr', 'pelton', 'editor', 'util', 'job_process_protocol.h'), 'utf8');
  const value = (name) => Number(header.match(new RegExp(`${name} = (\\d+)`))[1]);
  return {version: value('kProtocolVersion'), opened: value('kOpened'), progress: value('kJobProgress'),
          cancel: value('kCancelJob'), usedTime: value('kUsedProcessorTime')};
}

const python = fs.existsSync('/usr/bin/python3');

// A job process that, once cancelled, goes on saying it uses processor time
// (its writes failing and retried, say) and never ends: it is killed at the
// cancel's limit (shortened here to 4 s through the engine's testing
// variable; a minute otherwise), the job ends CANCELLED, and nothing is left
// at the output's name or beside it.
test('a cancelled job process that keeps reporting is killed at the limit', {skip: !python && 'no /usr/bin/python3'}, () => {
  const w = wire();
  const limitMs = 4000;
  // A copy of the module with this program beside it as its job process.
  const alone = newFolder('reporting');
  fs.copyFileSync(modulePath, path.join(alone, 'dioptra_editor.node'));
  const pidFile = path.join(alone, 'pid');
  fs.writeFileSync(path.join(alone, 'dioptra_lathe_job'), `#!/usr/bin/python3
import os, socket, struct, sys, time
s = socket.socket(fileno=3)
def read_exact(n):
    data = b''
    while len(data) < n:
        chunk = s.recv(n - len(data))
        if not chunk: sys.exit(0)
        data += chunk
    return data
def receive():
    kind, _, length = struct.unpack('=IIQ', read_exact(16))
    if length: read_exact(length)
    return kind
def send(kind, body=b''):
    s.sendall(struct.pack('=IIQ', kind, 0, len(body)) + body)
receive()
open(${JSON.stringify(pidFile)}, 'w').write(str(os.getpid()))
send(${w.opened}, struct.pack('=I', ${w.version}))
send(${w.progress}, struct.pack('=d', 0.5))
while receive() != ${w.cancel}: pass
while True:
    send(${w.usedTime})
    time.sleep(0.3)
`, {mode: 0o755});
  const folder = newFolder('reporting-out');
  const output = path.join(folder, 'out.mp4');
  const road = {name: 'job process', module: path.join(alone, 'dioptra_editor.node'), fallback: false};
  const {answers, log} = userFilesHost(dir, road, [
    {op: 'transcode', request: scaleRequest([longInput()], output), cancel_at: 0.1},
  ], {env: {DIOPTRA_LATHE_TEST_CANCEL_LIMIT_MS: String(limitMs)}});
  const [answer] = answers;
  assert.equal(answer.job_status, 'STATUS_CANCELLED', JSON.stringify(answer));
  assert.ok(answer.ms_after_cancel >= limitMs - 500 && answer.ms_after_cancel < limitMs + 3000,
            `the job ended ${answer.ms_after_cancel} ms after the cancel; the limit is ${limitMs} ms`);
  assert.match(log, /has not ended 4000 ms after the cancel; killing it/);
  const pid = Number(fs.readFileSync(pidFile, 'utf8'));
  assert.ok(!fs.existsSync(`/proc/${pid}`), 'the job process was killed and collected');
  assert.ok(!fs.existsSync(output), 'nothing at the output\'s name');
  assert.deepEqual(hidden(folder), [], 'no partial file left');
});

// A cancelled job whose process the storage holds is answered once that
// process has been silent for 3 s and killed, at once: within this bound of
// the cancel on a loaded machine, never the seconds more a wait for the
// held process's exit would take.
const CANCEL_BOUND_MS = 6000;

// The output on a share whose close stalls once the cancel is sent: the job
// shows CANCELLED, and the next queued job starts, within CANCEL_BOUND_MS,
// and it completes; the stuck process's partial file does not take the
// output's name, and goes once the share answers and the process has
// exited. Only through the job process: a conversion in the engine's own
// process would hold the engine's thread in the kernel.
test('a cancel on a share whose close stalls ends the job, and the queue goes on', (t) =>
  withStallingShare(t, 'share', async ({mountpoint, backing, control}) => {
    const mod = require(modulePath);
    const jobs = jobsOf(mod);
    const add = (request) => {
      const answer = decode('AddTranscodeJobResponse', mod.addTranscodeJob(encode('AddTranscodeJobRequest', request)));
      assert.ok(answer.status.success, answer.status.error_detail);
      return answer.job_status.job_id;
    };
    const stuckOutput = path.join(mountpoint, 'stuck.mp4');
    const nextOutput = file('after_the_stuck.mp4');
    const [long, small] = [clip('share_input.mp4', 20), clip('small.mp4', 1)];
    const stuck = add(scaleRequest([long], stuckOutput, 1280, 1280));
    const next = add(scaleRequest([small], nextOutput));
    const pauseJobs = (paused) => decode('PauseJobsResponse',
                                         mod.pauseJobs(encode('PauseJobsRequest', {is_paused: paused}))).status;
    for (let s = jobs.status(stuck); s.progress <= 0.05; s = jobs.status(stuck)) {
      assert.ok(['STATUS_QUEUED', 'STATUS_PROCESSING'].includes(s.job_status), JSON.stringify(s));
      await sleep(5);
    }
    // Held between two frames, so that it cannot complete before the cancel
    // lands, however fast the machine.
    assert.ok(pauseJobs(true).success);
    await sleep(100);
    assert.equal(jobs.status(stuck).job_status, 'STATUS_PROCESSING');
    fs.writeFileSync(control, '');
    const start = Date.now();
    const cancelled = decode('CancelJobResponse', mod.cancelJob(encode('CancelJobRequest', {job_id: stuck}))).status;
    assert.ok(cancelled.success, cancelled.error_detail);
    assert.ok(pauseJobs(false).success);
    let endedMs;
    let nextStartedMs;
    while (Date.now() - start < 20000 && (endedMs === undefined || nextStartedMs === undefined)) {
      if (endedMs === undefined && jobs.status(stuck).job_status !== 'STATUS_PROCESSING') endedMs = Date.now() - start;
      if (nextStartedMs === undefined && jobs.status(next).job_status !== 'STATUS_QUEUED') nextStartedMs = Date.now() - start;
      await sleep(5);
    }
    t.diagnostic(`the job ended ${endedMs} ms after the cancel; the next started after ${nextStartedMs} ms`);
    assert.equal(jobs.status(stuck).job_status, 'STATUS_CANCELLED');
    assert.ok(endedMs < CANCEL_BOUND_MS, `the job ended ${endedMs} ms after the cancel`);
    assert.ok(nextStartedMs < CANCEL_BOUND_MS, `the next job started ${nextStartedMs} ms after the cancel`);
    const n = await jobs.finish(next);
    assert.equal(n.job_status, 'STATUS_COMPLETED', JSON.stringify(n));
    assert.deepEqual(probe(nextOutput), {width: 160, height: 80, frames: 25});

    // The stuck process still holds its partial file (the share has not
    // answered yet): it is not at the output's name, and still there.
    assert.ok(!fs.existsSync(stuckOutput), 'the stuck job\'s file took the output\'s name');
    assert.equal(hidden(backing).length, 1, `the stuck process's partial file: ${hidden(backing)}`);
    fs.rmSync(control);
    for (let i = 0; i < 200 && hidden(backing).length > 0; i++) await sleep(50);
    assert.deepEqual(hidden(backing), [], 'the partial file goes once its process has exited');
    assert.ok(!fs.existsSync(stuckOutput));
  }));

// A host of its own running `script` (Node code with `mod`, `encode`,
// `decode`, `fs` and `report(object)` at hand: report prints the object with
// the time it was printed, then the host exits), with `home`. Resolves once
// the host has exited: its report, its log, its exit, and how long after the
// report it was gone. A job process or sweep held by a share keeps the
// host's standard error open: the host's exit is timed, not the end of its
// output, and its log is read from a file.
async function hostRunning(script, home, env = {}) {
  const code = `const {encode, decode} = require(${JSON.stringify(require.resolve('./support/lathe'))});
    const fs = require('node:fs');
    const mod = require(${JSON.stringify(modulePath)});
    const report = (what) => { console.log(JSON.stringify({...what, at: Date.now()})); process.exit(0); };
    ${script}`;
  const logFile = fs.mkdtempSync(path.join(dir, 'log-')) + '/stderr';
  const logFd = fs.openSync(logFile, 'w');
  const host = spawn(process.execPath, ['-e', code], {env: {...process.env, HOME: home, XDG_CACHE_HOME: '', ...env},
                                                      stdio: ['ignore', 'pipe', logFd]});
  fs.closeSync(logFd);
  let out = '';
  host.stdout.on('data', (d) => (out += d));
  const [status, signal] = await new Promise((resolve) => host.on('exit', (...end) => resolve(end)));
  const goneAt = Date.now();
  await new Promise((resolve) => (host.stdout.readableEnded ? resolve() : host.stdout.on('end', resolve)));
  const log = fs.readFileSync(logFile, 'utf8');
  const last = out.trim().split('\n').pop();
  assert.ok(last, `the host reported nothing: ${status} ${signal} ${log}`);
  const report = JSON.parse(last);
  return {report, status, signal, log, exitMs: goneAt - report.at};
}

// What the host scripts below share: adding a job, a job's status.
const HOST_JOBS = `
  const add = (request) => decode('AddTranscodeJobResponse',
      mod.addTranscodeJob(encode('AddTranscodeJobRequest', request))).job_status.job_id;
  const status = (id) => decode('GetJobStatusResponse',
      mod.getJobStatus(encode('GetJobStatusRequest', {job_id: id}))).job_status;
  const running = (s) => s.job_status === 'STATUS_QUEUED' || s.job_status === 'STATUS_PROCESSING';`;

// A share that stops answering every call (its files, its folders, its
// closes) while a job writes into it: the cancelled job shows CANCELLED
// within 3.5 s, its status saying what the name holds, and the next job,
// into a local folder, starts within CANCEL_BOUND_MS and
// completes, and the host is gone within 5 s of process.exit. Nothing of the
// host's touches the share; only the killed job process waits there.
test('on a share that stops answering, a cancel ends the job, the queue goes on and the host exits at once', (t) =>
  withStallingShare(t, 'dead-share', async ({mountpoint, backing, control}) => {
    const stuckOutput = path.join(mountpoint, 'stuck.mp4');
    const nextOutput = file('after_the_dead_share.mp4');
    const home = fs.mkdtempSync(path.join(dir, 'home-'));
    const {report, status, exitMs, log} = await hostRunning(`${HOST_JOBS}
      const stuck = add(${JSON.stringify(scaleRequest([clip('share_input.mp4', 20)], stuckOutput, 1280, 1280))});
      const next = add(${JSON.stringify(scaleRequest([clip('small.mp4', 1)], nextOutput))});
      const seen = {};
      let start;
      const poll = () => {
        const s = status(stuck);
        const n = status(next);
        if (start === undefined) {
          if (!running(s)) return report({early: s});
          if (s.progress > 0.05) {
            // Held between two frames while the share stops answering.
            mod.pauseJobs(encode('PauseJobsRequest', {is_paused: true}));
            fs.writeFileSync(${JSON.stringify(control)}, 'all');
            start = Date.now();
            mod.cancelJob(encode('CancelJobRequest', {job_id: stuck}));
            mod.pauseJobs(encode('PauseJobsRequest', {is_paused: false}));
          }
        } else {
          if (seen.cancelled_ms === undefined && s.job_status !== 'STATUS_PROCESSING') {
            seen.cancelled_ms = Date.now() - start;
            seen.stuck = s.job_status;
            seen.detail = (s.status || {}).error_detail || '';
          }
          if (seen.next_started_ms === undefined && n.job_status !== 'STATUS_QUEUED') seen.next_started_ms = Date.now() - start;
          if (!running(n) || Date.now() - start > 60000) return report({...seen, next: n.job_status});
        }
        setTimeout(poll, 5);
      };
      poll();`, home);
    t.diagnostic(`cancelled after ${report.cancelled_ms} ms, the next job started after ${report.next_started_ms} ms, ` +
                 `the host was gone ${exitMs} ms after process.exit`);
    assert.equal(report.early, undefined, JSON.stringify(report));
    assert.equal(report.stuck, 'STATUS_CANCELLED', JSON.stringify(report));
    // Killed after 3 s of silence, then answered at once: the process the
    // share holds is not waited for.
    assert.ok(report.cancelled_ms < 3500, `the job ended ${report.cancelled_ms} ms after the cancel`);
    // In the user's words, and only what can be: its process had not begun
    // to put its video in place, so the name keeps what it held and the
    // hidden unfinished video goes once the share answers.
    assert.ok(report.detail.includes(`"${stuckOutput}"`), report.detail);
    assert.match(report.detail, /each name holds what it held before the conversion, and the unfinished video hidden beside it is removed once the storage answers/);
    assert.doesNotMatch(report.detail, /dioptra_lathe_job|\bpid\b|cut short|moved aside/, report.detail);
    assert.ok(report.next_started_ms < CANCEL_BOUND_MS,
              `the next job started ${report.next_started_ms} ms after the cancel`);
    assert.equal(report.next, 'STATUS_COMPLETED', `${JSON.stringify(report)}: ${log}`);
    assert.deepEqual(probe(nextOutput), {width: 160, height: 80, frames: 25});
    assert.equal(status, 0, log);
    assert.ok(exitMs < 5000, `the host was gone ${exitMs} ms after process.exit`);
    assert.ok(!fs.existsSync(path.join(backing, 'stuck.mp4')), 'the cancelled job\'s file took the output\'s name');
  }));

// A killed host's leftover (its record and partial file) on a share that
// then stops answering holds only the sweeps that reach it: the next host
// converts into a local folder and is gone within 5 s of process.exit; once
// the share answers, the leftover goes.
test('a leftover on a share that stops answering holds neither the next host\'s conversion nor its exit', (t) =>
  withStallingShare(t, 'dead-leftover', async ({mountpoint, backing, control}) => {
    const home = fs.mkdtempSync(path.join(dir, 'home-'));
    fs.chmodSync(home, 0o755);
    const killed = userFilesHost(dir, conversionRoads(dir)[0], [
      {op: 'transcode', request: scaleRequest([longInput()], path.join(mountpoint, 'left.mp4')), kill_at: 0.2}],
                                 {env: {HOME: home, XDG_CACHE_HOME: ''}});
    assert.equal(killed.signal, 'SIGKILL', killed.log);
    await sleep(500);
    assert.equal(hidden(backing).length, 1, `the killed host's partial file: ${hidden(backing)}`);
    fs.writeFileSync(control, 'all');
    const output = file('beside_the_dead_leftover.mp4');
    const {report, status, exitMs, log} = await hostRunning(`${HOST_JOBS}
      const start = Date.now();
      const id = add(${JSON.stringify(scaleRequest([clip('small.mp4', 1)], output))});
      const poll = () => {
        const s = status(id);
        if (!running(s) || Date.now() - start > 60000) return report({job: s.job_status, ms: Date.now() - start});
        setTimeout(poll, 5);
      };
      poll();`, home);
    t.diagnostic(`the conversion took ${report.ms} ms; the host was gone ${exitMs} ms after process.exit`);
    assert.equal(report.job, 'STATUS_COMPLETED', `${JSON.stringify(report)}: ${log}`);
    assert.ok(report.ms < 20000, `the conversion took ${report.ms} ms`);
    assert.deepEqual(probe(output), {width: 160, height: 80, frames: 25});
    assert.equal(status, 0, log);
    assert.ok(exitMs < 5000, `the host was gone ${exitMs} ms after process.exit`);
    assert.equal(hidden(backing).length, 1, 'the leftover waits for the share');
    fs.rmSync(control);
    for (let i = 0; i < 200 && hidden(backing).length > 0; i++) await sleep(50);
    assert.deepEqual(hidden(backing), [], 'the leftover goes once the share answers');
    assert.ok(!fs.existsSync(path.join(backing, 'left.mp4')));
  }));

// A copy over an output on a share, cut by a process that ended, and
// recorded; the share then stops answering every call. A conversion into a
// local folder completes within a bound (on a share that never answers it
// waited as long: its placement looked up every recorded output), and the
// record is left for later: once the share answers, the cut copy is
// finished (the output holds the finished file, byte for byte) and the
// record goes.
test('a cut copy recorded on a share that stops answering holds no placement into another folder', (t) =>
  withStallingShare(t, 'cut-record', async ({mountpoint, backing, control}) => {
    const whole = fs.readFileSync(otherExport());
    const [output, finished] = ['far.mp4', '.far.mp4.partial-Ab12Cd.mp4'];
    fs.writeFileSync(path.join(backing, finished), whole);
    fs.writeFileSync(path.join(backing, output), whole.subarray(0, whole.length >> 1));
    const cut = fs.statSync(path.join(backing, output));
    const home = fs.mkdtempSync(path.join(dir, 'home-'));
    fs.chmodSync(home, 0o755);
    const cache = path.join(home, '.cache', 'DIOPTRA Lathe');
    fs.mkdirSync(cache, {recursive: true, mode: 0o700});
    fs.writeFileSync(path.join(cache, 'file-record-Cut001'),
                     recordText('finished', path.join(mountpoint, finished),
                                {original: path.join(mountpoint, output), earlier: {inode: cut.ino, size: cut.size}}),
                     {mode: 0o600});
    fs.writeFileSync(control, 'all');
    const local = file('beside_the_cut_record.mp4');
    const {report, status, log} = await hostRunning(`${HOST_JOBS}
      const start = Date.now();
      const id = add(${JSON.stringify(scaleRequest([clip('small.mp4', 1)], local))});
      const poll = () => {
        const s = status(id);
        if (!running(s) || Date.now() - start > 30000) return report({job: s.job_status, ms: Date.now() - start});
        setTimeout(poll, 5);
      };
      poll();`, home);
    t.diagnostic(`the conversion took ${report.ms} ms`);
    assert.equal(report.job, 'STATUS_COMPLETED', `${JSON.stringify(report)}: ${log}`);
    assert.ok(report.ms < 15000, `the conversion took ${report.ms} ms`);
    assert.deepEqual(probe(local), {width: 160, height: 80, frames: 25});
    assert.equal(status, 0, log);
    assert.equal(records(cache).length, 1, 'the record is kept while the share does not answer');
    assert.equal(sha256(path.join(backing, finished)), crypto.createHash('sha256').update(whole).digest('hex'));
    fs.rmSync(control);
    // FUSE keeps a removed file that is still open under a hidden name
    // until its last close lands.
    for (let i = 0; i < 200 && (records(cache).length > 0 || hidden(backing).length > 0); i++) await sleep(50);
    assert.deepEqual(records(cache), [], 'the record goes once the share answers');
    assert.ok(whole.equals(fs.readFileSync(path.join(backing, output))), 'the cut copy was finished');
    assert.deepEqual(hidden(backing), []);
  }));

// A host that exits while its cancelled job's process is still held by the
// share (its first close there stalls) exits at once and cleanly: nothing
// waits for that process, and what collects it later does not run into the
// host's teardown. What the process left goes at the next start once the
// share answers and the process has exited.
test('a host exits cleanly while a killed job process is still held by the share', (t) =>
  withStallingShare(t, 'share-exit', async ({mountpoint, backing, control}) => {
    fs.writeFileSync(control, '');
    const output = path.join(mountpoint, 'out.mp4');
    const home = fs.mkdtempSync(path.join(dir, 'home-'));
    const {report, status, signal, exitMs, log} = await hostRunning(`${HOST_JOBS}
      const id = add(${JSON.stringify(scaleRequest([clip('share_input.mp4', 20)], output, 1280, 1280))});
      const start = Date.now();
      let cancelled;
      // Its partial file made: the close after it stalls.
      const made = () => fs.readdirSync(${JSON.stringify(backing)}).some((n) => n.startsWith('.'));
      const poll = () => {
        const s = status(id);
        if (cancelled === undefined && s.job_status === 'STATUS_PROCESSING' && made()) {
          mod.cancelJob(encode('CancelJobRequest', {job_id: id}));
          cancelled = Date.now();
        }
        if (!running(s) || Date.now() - start > 30000) return report({job: s.job_status});
        setTimeout(poll, 5);
      };
      poll();`, home);
    assert.equal(report.job, 'STATUS_CANCELLED', JSON.stringify(report));
    assert.deepEqual([status, signal], [0, null], `the host's end: ${log}`);
    assert.ok(exitMs < 5000, `the host was gone ${exitMs} ms after process.exit: ${log}`);
    assert.match(log, /was killed and has not exited; it is collected when it does/);
    fs.rmSync(control);
    await hostRunning(`const start = Date.now();
      const poll = () => {
        if (!fs.readdirSync(${JSON.stringify(backing)}).some((n) => n.startsWith('.')) || Date.now() - start > 10000) {
          return report({});
        }
        setTimeout(poll, 20);
      };
      poll();`, home);
    assert.deepEqual(hidden(backing), [], 'nothing of the job is left after the next start');
    assert.ok(!fs.existsSync(path.join(backing, 'out.mp4')));
  }));

// A copy over an earlier output on a share that refuses every rename
// (support/rename_refuser.c), its job process stopped halfway through its
// first write of the output (support/crash_at.c) and cancelled there; the
// share then stops answering every call but a close, as an NFS or SMB share
// whose waits a kill ends: the killed process exits, and the settling of
// the copy it cut waits on the share. The job shows CANCELLED, its status
// naming the output and what it may hold, and the next job starts, within
// CANCEL_BOUND_MS; the cut copy stays recorded, and once the share answers
// it is finished: the output holds the finished file byte for byte, and
// nothing of the job is left.
test('a cancel whose killed process left a cut copy on a share that then stops answering is answered at once, the copy finished later', (t) =>
  withStallingShare(t, 'cut-share', async ({mountpoint, backing, control}) => {
    const [crash, refuser] = [crashShim(dir), renameRefuser(dir)];
    if (!crash || !refuser) return t.skip('no C compiler to build the shims');
    const there = path.join(backing, 'norename');
    fs.mkdirSync(there, {mode: 0o755});
    const output = path.join(mountpoint, 'norename', 'out.mp4');
    const outputThere = path.join(there, 'out.mp4');
    fs.copyFileSync(otherExport(), outputThere);
    const earlier = sha256(outputThere);
    const nextOutput = file('after_the_cut_copy.mp4');
    const mark = file('cut-share-stopped');
    const home = fs.mkdtempSync(path.join(dir, 'home-'));
    const cache = path.join(home, '.cache', 'DIOPTRA Lathe');
    // The host tells what the share's backing folder and the cache folder
    // held while the share did not answer, then lets the share answer.
    const {report, log} = await hostRunning(`${HOST_JOBS}
      const crypto = require('node:crypto');
      const sha256 = (p) => crypto.createHash('sha256').update(fs.readFileSync(p)).digest('hex');
      const cut = add(${JSON.stringify(scaleRequest([clip('small.mp4', 1)], output))});
      const next = add(${JSON.stringify(scaleRequest([clip('small.mp4', 1)], nextOutput))});
      const seen = {};
      let start;
      const poll = () => {
        const s = status(cut);
        const n = status(next);
        if (start === undefined) {
          if (!running(s)) return report({early: s});
          // Its process stopped in its copy over the output: the share
          // stops answering, but for closes, and the job is cancelled.
          if (fs.existsSync(${JSON.stringify(mark)}) && fs.readFileSync(${JSON.stringify(mark)}, 'utf8').includes('\\twrite\\t')) {
            fs.writeFileSync(${JSON.stringify(control)}, 'calls');
            start = Date.now();
            mod.cancelJob(encode('CancelJobRequest', {job_id: cut}));
          }
        } else {
          if (seen.cancelled_ms === undefined && s.job_status !== 'STATUS_PROCESSING') {
            seen.cancelled_ms = Date.now() - start;
            seen.cut = s;
          }
          if (seen.next_started_ms === undefined && n.job_status !== 'STATUS_QUEUED') seen.next_started_ms = Date.now() - start;
          if (!seen.stalled && ((seen.cut && seen.next_started_ms !== undefined) || Date.now() - start > 20000)) {
            const there = ${JSON.stringify(there)};
            const cache = ${JSON.stringify(cache)};
            seen.stalled = {
              output: sha256(${JSON.stringify(outputThere)}),
              hidden: fs.readdirSync(there).filter((n) => n.startsWith('.')).map((n) => [n, sha256(there + '/' + n)]),
              records: fs.readdirSync(cache).filter((n) => /record/.test(n) && !n.startsWith('.'))};
            fs.rmSync(${JSON.stringify(control)});
          }
          if (seen.stalled && (!running(n) || Date.now() - start > 60000)) return report({...seen, next: n.job_status});
        }
        setTimeout(poll, 5);
      };
      poll();`, home, {LD_PRELOAD: `${refuser} ${crash}`, CRASH_ROOTS: mountpoint, CRASH_MARK: mark, CRASH_ONCE: '1',
                       CRASH_AT: ['dioptra_lathe_job', 'write', 1, `^${literal(output)}$`, 'half'].join('\t')});
    t.diagnostic(`cancelled after ${report.cancelled_ms} ms, the next job started after ${report.next_started_ms} ms`);
    assert.equal(report.early, undefined, `${JSON.stringify(report)}\n${log}`);
    assert.match(fs.readFileSync(mark, 'utf8'), /\twrite\t/, 'the job process stopped in its copy over the output');
    assert.ok(report.cut, `the job never ended: ${JSON.stringify(report)}\n${log}`);
    assert.equal(report.cut.job_status, 'STATUS_CANCELLED', `${JSON.stringify(report)}\n${log}`);
    assert.ok(report.cancelled_ms < CANCEL_BOUND_MS, `the job ended ${report.cancelled_ms} ms after the cancel`);
    assert.ok(report.next_started_ms < CANCEL_BOUND_MS, `the next job started ${report.next_started_ms} ms after the cancel`);
    // The answer does not claim the output intact: it names it, and what it
    // may hold until its storage answers.
    const detail = (report.cut.status || {}).error_detail || '';
    assert.ok(detail.includes(`"${output}"`), `the answer names the output: ${JSON.stringify(report.cut)}`);
    assert.match(detail, /as its video was being put in place: until the storage answers again, each name may hold a copy cut short/);
    assert.doesNotMatch(detail, /dioptra_lathe_job|\bpid\b/, detail);
    // While the share did not answer: the name held a copy cut short (neither
    // the earlier file nor the finished one), the finished file was kept
    // hidden beside it, the only whole copy, and recorded.
    const {stalled} = report;
    assert.equal(stalled.hidden.length, 1, `the finished file beside the output: ${JSON.stringify(stalled)}`);
    const [[, whole]] = stalled.hidden;
    assert.notEqual(stalled.output, earlier, 'the copy over the earlier output had begun');
    assert.notEqual(stalled.output, whole, 'the name held a copy cut short');
    assert.ok(stalled.records.length >= 1, 'the cut copy stays recorded');
    // Once the share answers, the settling that waited finishes the copy,
    // and the next job completes.
    assert.equal(report.next, 'STATUS_COMPLETED', `${JSON.stringify(report)}\n${log}`);
    assert.deepEqual(probe(nextOutput), {width: 160, height: 80, frames: 25});
    for (let i = 0; i < 200 && (records(cache).length > 0 || hidden(there).length > 0); i++) await sleep(50);
    assert.equal(sha256(outputThere), whole, 'the copy over the output was finished: the finished file, byte for byte');
    assert.deepEqual(probe(outputThere), {width: 160, height: 80, frames: 25});
    assert.deepEqual(records(cache), [], 'the record goes once the copy is finished');
    assert.deepEqual(hidden(there), [], 'nothing hidden beside the output');
  }));

// A cancel whose settling takes its time but moves, on a kernel that keeps
// no list of a thread's children in /proc (support/settle_spin.c): the
// answer waits for that settling as it does anywhere, and never says the
// output's storage did not answer; nothing of the job is left.
test('a cancel waits for a settling that moves, on a kernel without a list of a thread\'s children', async (t) => {
  const crash = crashShim(dir);
  const spin = path.join(dir, 'settle_spin.so');
  const built = fs.existsSync(spin) || spawnSync('cc', ['-shared', '-fPIC', '-O1', '-o', spin,
                                                         path.join(__dirname, 'support', 'settle_spin.c'), '-ldl']).status === 0;
  if (!crash || !built) return t.skip('no C compiler to build the shims');
  const folder = newFolder('moving-settle');
  const output = path.join(folder, 'out.mp4');
  const [mark, spun] = [file('moving-settle-stopped'), file('moving-settle-spun')];
  const home = fs.mkdtempSync(path.join(dir, 'home-'));
  const cache = path.join(home, '.cache', 'DIOPTRA Lathe');
  const spinMs = 3000;
  const {report, log} = await hostRunning(`${HOST_JOBS}
    const id = add(${JSON.stringify(scaleRequest([clip('small.mp4', 1)], output))});
    const start = Date.now();
    let cancelled;
    const poll = () => {
      const s = status(id);
      // Its process stopped at its first write: the cancel kills it, and
      // what it left is settled.
      if (cancelled === undefined && fs.existsSync(${JSON.stringify(mark)})) {
        mod.cancelJob(encode('CancelJobRequest', {job_id: id}));
        cancelled = Date.now();
      }
      if (!running(s) || Date.now() - start > 30000) return report({job: s, ms: cancelled && Date.now() - cancelled});
      setTimeout(poll, 5);
    };
    poll();`, home, {LD_PRELOAD: `${spin} ${crash}`, SETTLE_SPIN_MS: String(spinMs), SETTLE_SPIN_MARK: spun,
                     CRASH_ROOTS: folder, CRASH_MARK: mark, CRASH_ONCE: '1',
                     CRASH_AT: ['dioptra_lathe_job', 'write', 1, `^${literal(folder)}/\\.[^/]*\\.partial-[^/]*$`].join('\t')});
  t.diagnostic(`answered ${report.ms} ms after the cancel`);
  assert.ok(fs.existsSync(mark), `the job process stopped at its first write: ${log}`);
  assert.equal(fs.readFileSync(spun, 'utf8').trim().split('\n').length, 1, 'one settling, which spun');
  assert.equal(report.job.job_status, 'STATUS_CANCELLED', `${JSON.stringify(report)}\n${log}`);
  const detail = (report.job.status || {}).error_detail || '';
  assert.doesNotMatch(detail, /once its storage answers/, 'the settling that moved was waited for');
  assert.ok(report.ms >= spinMs, `answered ${report.ms} ms after the cancel, before the settling ended`);
  assert.deepEqual(hidden(folder), [], 'nothing of the job beside the output');
  assert.deepEqual(records(cache), [], 'no record left');
});
