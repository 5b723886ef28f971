'use strict';
// Every call that writes the user's media (the photo split, merge and
// conversion, the metadata injection) runs in a job process of its own, as
// a conversion does, holding its outputs' folders by descriptor: a folder
// renamed, or a share detached and mounted again, mid-call still receives
// the output where the held folder is; a share that stops answering holds
// that process alone, never the host's exit. Where the job program is
// missing the call runs in the host. Outputs are judged by md5 against the
// same call made undisturbed, by ffprobe and exiftool, and by listings that
// include hidden names; the route by which process renamed the output onto
// its name (support/crash_at.c's trace) and by the host's log.
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const {spawn, spawnSync} = require('node:child_process');

const {conversionRoads, encode, decode, modulePath, probeVideo, run, stereoPhoto, withStallingShare,
       mountedAt: mounted} =
    require('./support/lathe');
const {crashShim, exists, hidden, literal, md5, nextStart, records, shimmedHost, sleep} =
    require('./support/crash_steps');

const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'lathe-call-process-'));
fs.chmodSync(dir, 0o755);
test.after(() => fs.rmSync(dir, {recursive: true, force: true}));
const file = (name) => path.join(dir, name);
let folders = 0;
const newFolder = (name = 'f') => {
  const folder = file(`${name}-${++folders}`);
  fs.mkdirSync(folder, {recursive: true});
  fs.chmodSync(folder, 0o755);
  return folder;
};

const photo = stereoPhoto(file);
run('ffmpeg', ['-nostdin', '-v', 'error', '-y', '-f', 'lavfi', '-i', 'testsrc=duration=0.5:size=320x160:rate=24',
               '-c:v', 'libx264', '-preset', 'ultrafast', '-pix_fmt', 'yuv420p', file('clip.mp4')]);
const clip = file('clip.mp4');
const shim = crashShim(dir);
const roads = conversionRoads(dir);
const [jobRoad, hostRoad] = roads;
// The program that runs a road's calls, as the trace names it.
const programOf = (road) => (road.fallback ? 'node' : 'dioptra_lathe_job');

const inject = (output) => ({op: 'inject', request: {
  input_video_path: clip, output_video_path: output,
  projection_parameters: {equirect_fov: {fov_x: 180, fov_y: 180}, stereo_mode: 'STEREO_MODE_LEFT_RIGHT'}}});
const eyes = {left: file('ref-eyes/left.jpg'), right: file('ref-eyes/right.jpg'), side: file('ref-eyes/side.bin')};
// Each call, the names of the outputs it writes into a folder, the host
// step that makes it there, and its name in the host's fallback warning.
const CALLS = [
  {name: 'photo conversion', warning: 'photo conversion', outputs: ['conv.jpg'],
   step: (f) => ({op: 'photo', fn: 'convertStereoPhoto',
                  fields: {input_file: photo, output_file: path.join(f, 'conv.jpg'), jpeg_quality: 80}})},
  {name: 'photo split', warning: 'photo split', outputs: ['left.jpg', 'right.jpg'],
   step: (f) => ({op: 'photo', fn: 'splitStereoPhoto',
                  fields: {input_file: photo, left_eye_output_file: path.join(f, 'left.jpg'),
                           right_eye_output_file: path.join(f, 'right.jpg')}})},
  {name: 'photo merge', warning: 'photo merge', outputs: ['merged.jpg'],
   step: (f) => ({op: 'photo', fn: 'mergeStereoPhoto',
                  fields: {left_eye_input_file: eyes.left, right_eye_input_file: eyes.right,
                           metadata_input_file: eyes.side, output_file: path.join(f, 'merged.jpg')}})},
  {name: 'metadata injection', warning: 'metadata injection', outputs: ['clip_vr.mp4'],
   step: (f) => inject(path.join(f, 'clip_vr.mp4'))},
];
const completed = (answer) => (answer.status ? answer.status.success === true : answer.job_status === 'STATUS_COMPLETED');

// Each call made once undisturbed, in this test's own process: the md5 of
// each output, which every disturbed call must write again.
const mod = require(modulePath);
const photoCall = (fn, fields) => new Promise((resolve) => {
  const method = `${fn[0].toUpperCase()}${fn.slice(1)}`;
  mod[fn](encode(`${method}Request`, fields), (bytes) => resolve(decode(`${method}Response`, bytes)));
});
async function injectHere(request) {
  const id = decode('AddInjectMetadataJobResponse',
                    mod.addInjectMetadataJob(encode('AddInjectMetadataJobRequest', request))).job_status.job_id;
  for (;;) {
    const s = decode('GetJobStatusResponse', mod.getJobStatus(encode('GetJobStatusRequest', {job_id: id}))).job_status;
    if (s.job_status !== 'STATUS_QUEUED' && s.job_status !== 'STATUS_PROCESSING') return s;
    await sleep(5);
  }
}
const reference = {};
const referenceFolder = {};
test.before(async () => {
  fs.mkdirSync(path.dirname(eyes.left), {recursive: true});
  const split = await photoCall('splitStereoPhoto', {input_file: photo, left_eye_output_file: eyes.left,
                                                     right_eye_output_file: eyes.right, metadata_output_file: eyes.side});
  assert.ok(split.status.success, split.status.error_detail);
  for (const call of CALLS) {
    const folder = newFolder('reference');
    const step = call.step(folder);
    const answer = step.op === 'inject' ? await injectHere(step.request) : await photoCall(step.fn, step.fields);
    assert.ok(completed(answer), `${call.name}: ${JSON.stringify(answer)}`);
    referenceFolder[call.name] = folder;
    reference[call.name] = Object.fromEntries(call.outputs.map((n) => [n, md5(path.join(folder, n))]));
  }
  // The independent readers see what each call is for.
  const tags = JSON.parse(spawnSync('exiftool', ['-j', '-XMP-GPano:ProjectionType', eyes.left], {encoding: 'utf8'}).stdout)[0];
  assert.equal(tags.ProjectionType, 'equirectangular', 'the split eye carries its panorama');
  const injected = path.join(referenceFolder['metadata injection'], 'clip_vr.mp4');
  assert.deepEqual(probeVideo(injected), {width: 320, height: 160, frames: 12});
  const sideData = spawnSync('ffprobe', ['-v', 'error', '-show_entries', 'stream_side_data', '-of', 'json', injected],
                             {encoding: 'utf8'}).stdout;
  assert.match(sideData, /Spherical Mapping|Stereo 3D/, 'the injected copy carries its spherical metadata');
});

// The outputs of `call` in `folder` are its whole outputs, and nothing else
// is there, hidden names included.
function assertOutputs(call, folder, what) {
  assert.deepEqual(fs.readdirSync(folder).sort(), [...call.outputs].sort(), `${what}: the folder holds the outputs alone`);
  for (const name of call.outputs) assert.equal(md5(path.join(folder, name)), reference[call.name][name], `${what}: ${name} whole`);
}

const traceLines = (trace) => (exists(trace) ? fs.readFileSync(trace, 'utf8').split('\n').filter((l) => l)
    .map((l) => l.split('\t')) : []);

// A host of its own (support/user_files_child.js) running `call` into
// `folder` on `road`'s module, traced; `stopAt` stops it at a step, where
// `whileStopped` runs before it goes on (or `kill` ends the stopped process).
async function hostCall(road, call, folder, {stopAt, whileStopped, kill = false, roots = [dir]} = {}) {
  const home = fs.mkdtempSync(path.join(dir, 'home-'));
  const trace = path.join(home, 'trace');
  const mark = path.join(home, 'mark');
  let host = await shimmedHost(road, shim, {home, roots, trace, mark, stopAt, steps: [call.step(folder)]});
  let stoppedPid = null;
  let killedElsewhere = false;
  if (host.stopped) {
    stoppedPid = host.stopped;
    if (whileStopped) await whileStopped();
    try {
      process.kill(stoppedPid, kill ? 'SIGKILL' : 'SIGCONT');
    } catch {
      killedElsewhere = true;
    }
    const {status, signal} = await host.ended;
    host = {status, signal, answers: host.answers(), log: host.log()};
    // Other tests on this machine kill every stopped job program they find
    // (support/crash_steps.js killAll); the host kills none without a word.
    killedElsewhere ||= !kill && /killed by signal 9/.test(JSON.stringify(host.answers)) && !/killing it/.test(host.log);
  }
  return {...host, stoppedPid, killedElsewhere, home, trace: traceLines(trace)};
}

// `body` (a case that stops a process and goes on with it) again while
// something else on the machine killed the stopped process, a few times.
async function despiteOtherKillers(t, what, body) {
  for (let attempt = 1; ; attempt++) {
    const result = await body();
    if (!result.killedElsewhere || attempt === 4) return result;
    t.diagnostic(`${what}: the stopped process was killed by something else; again`);
  }
}

// Which program renamed a file onto `target`.
const renamedOnto = (trace, target) => trace.filter(([, , kind, p]) => kind === 'rename' && p.endsWith(` -> ${target}`))
    .map(([program]) => program);

test('each call runs in the job process, and in the host where the job program is missing', {skip: !shim && 'no C compiler'},
     async () => {
       for (const road of roads) {
         for (const call of CALLS) {
           const what = `${call.name} through the ${road.name}`;
           const folder = newFolder();
           const {answers, log, trace} = await hostCall(road, call, folder);
           assert.equal(answers.length, 1, `${what}: ${log}`);
           assert.ok(completed(answers[0]), `${what}: ${JSON.stringify(answers[0])} ${log}`);
           assertOutputs(call, folder, what);
           for (const name of call.outputs) {
             assert.deepEqual(renamedOnto(trace, path.join(folder, name)), [programOf(road)], `${what}: who placed ${name}`);
           }
           const warning = new RegExp(`the ${call.warning} runs in the engine's own process`);
           if (road.fallback) assert.match(log, warning, what);
           else assert.doesNotMatch(log, warning, what);
         }
       }
     });

// Held at the creation of its first hidden file, the call's folder is
// renamed (`mv sub sub2`): the outputs land in sub2, whole, nothing hidden.
test('a folder renamed mid-call still receives the outputs', {skip: !shim && 'no C compiler'}, async (t) => {
  for (const road of roads) {
    for (const call of CALLS) {
      const what = `${call.name} through the ${road.name}`;
      let folder;
      let moved;
      const {answers, log, stoppedPid} = await despiteOtherKillers(t, what, () => {
        folder = newFolder('sub');
        moved = `${folder}-moved`;
        const stopAt = {program: programOf(road), kind: 'create', nth: 1, pattern: `^${literal(folder)}/\\.[^/]*\\.partial-[^/]*$`};
        return hostCall(road, call, folder, {stopAt, whileStopped: async () => fs.renameSync(folder, moved)});
      });
      assert.ok(stoppedPid, `${what}: the call reached its first hidden file`);
      assert.ok(completed(answers[0]), `${what}: ${JSON.stringify(answers)} ${log}`);
      assert.ok(!exists(folder), what);
      assertOutputs(call, moved, what);
    }
  }
});

const canMount = () => process.getuid() === 0 && spawnSync('mount', ['--version']).status === 0;

// The output's share (here a bind mount) detached with `umount -l` while
// the call holds at its first hidden file, and mounted again: the outputs
// land where the held folder is, whole, nothing hidden.
test('a share detached and mounted again mid-call still receives the outputs where the held folder is',
     {skip: (!shim && 'no C compiler') || (!canMount() && 'mounting needs root')}, async (t) => {
       for (const road of roads) {
         for (const call of CALLS) {
           const what = `${call.name} through the ${road.name}`;
           let backing;
           const {answers, log, stoppedPid} = await despiteOtherKillers(t, what, async () => {
             backing = newFolder('backing');
             const share = newFolder('share');
             assert.equal(spawnSync('mount', ['--bind', backing, share]).status, 0);
             try {
               const folder = path.join(share, 'sub');
               fs.mkdirSync(folder);
               const stopAt = {program: programOf(road), kind: 'create', nth: 1,
                               pattern: `^${literal(folder)}/\\.[^/]*\\.partial-[^/]*$`};
               return await hostCall(road, call, folder, {stopAt, whileStopped: async () => {
                 assert.equal(spawnSync('umount', ['-l', share]).status, 0);
                 assert.ok(!mounted(share));
                 assert.equal(spawnSync('mount', ['--bind', backing, share]).status, 0);
               }});
             } finally {
               while (mounted(share)) spawnSync('umount', ['-l', share]);
             }
           });
           assert.ok(stoppedPid, `${what}: the call reached its first hidden file`);
           assert.ok(completed(answers[0]), `${what}: ${JSON.stringify(answers)} ${log}`);
           assertOutputs(call, path.join(backing, 'sub'), what);
         }
       }
     });

// Killed once its output took its name (stopped at the sync of the output's
// folder that follows the rename, the last output's for a split): the call
// completed, the outputs are whole, and after the next start nothing is
// hidden beside them nor left in the records.
const CONVERSION = {name: 'conversion', outputs: ['converted.mp4'],
                    step: (f) => ({op: 'transcode', request: {
                      input_video_paths: [clip], output_video_path: path.join(f, 'converted.mp4'),
                      user_flow: 'USER_FLOW_VIDEO_CONVERT',
                      frame_processor_options: {processor_type: 'TYPE_SCALE',
                                                scale_frame_processor_options: {output_width: 160, output_height: 80}},
                      encoder_options: {video_encoder_codec: 'VIDEO_CODEC_ID_H264'}}})};
// Each case stopped and killed at the `nth` sync of its folder.
async function killedAtSync(call, nth) {
  const folder = newFolder('killed');
  const stopAt = {program: 'dioptra_lathe_job', kind: 'sync', nth, pattern: `^${literal(folder)}$`};
  return {folder, ...await hostCall(jobRoad, call, folder, {stopAt, kill: true})};
}

async function assertKilledCompleted(call) {
  const {folder, answers, log, stoppedPid, home} = await killedAtSync(call, call.outputs.length);
  assert.ok(stoppedPid, `${call.name}: the job process reached the folder's sync`);
  for (const name of call.outputs) {
    const p = path.join(folder, name);
    if (call === CONVERSION) assert.deepEqual(probeVideo(p), {width: 160, height: 80, frames: 12});
    else assert.equal(md5(p), reference[call.name][name], `${call.name}: ${name} whole`);
  }
  const cache = path.join(home, '.cache', 'DIOPTRA Lathe');
  await nextStart(jobRoad, home);
  assert.deepEqual(records(cache), [], `${call.name}: no record left after the next start`);
  assert.deepEqual(hidden(folder), [], `${call.name}: nothing hidden after the next start`);
  assert.ok(completed(answers[0]), `${call.name}: ${JSON.stringify(answers)} ${log}`);
}

test('a job process killed after its outputs took their names completed its call: photo calls and injections',
     {skip: !shim && 'no C compiler'}, async () => {
       for (const call of [CALLS[0], CALLS[1], CALLS[3]]) await assertKilledCompleted(call);
     });

test('a job process killed after its output took its name completed its call: a conversion',
     {skip: !shim && 'no C compiler'},
     async () => {
       await assertKilledCompleted(CONVERSION);
     });

// A split killed once its left eye took its name, before the right eye's
// did: the call failed, and its answer names the eye that holds its new
// file (whole) and says the other was not written.
test('a split killed between its two outputs says which one was written', {skip: !shim && 'no C compiler'},
     async () => {
       const call = CALLS[1];
       const {folder, answers, log, stoppedPid} = await killedAtSync(call, 1);
       assert.ok(stoppedPid, `the job process reached the folder's first sync: ${log}`);
       assert.equal(answers.length, 1, log);
       assert.equal(answers[0].status.success, false, JSON.stringify(answers[0]));
       const detail = answers[0].status.error_detail;
       assert.match(detail, /killed by signal 9/, detail);
       assert.ok(detail.includes(`this output was written before that, whole: "${path.join(folder, 'left.jpg')}"; ` +
                                 'the others were not'), detail);
       assert.equal(md5(path.join(folder, 'left.jpg')), reference[call.name]['left.jpg']);
       assert.ok(!exists(path.join(folder, 'right.jpg')));
     });

// Short calls one after another through one host (this test's own): the
// job process that served one serves the next (the host's job processes
// stay the same), and between two calls it holds no descriptor of the
// user's files or folders.
const jobProcesses = () => spawnSync('ps', ['-o', 'pid=,comm=', '--ppid', String(process.pid)], {encoding: 'utf8'})
    .stdout.split('\n').filter((l) => l.includes('dioptra_lathe_j')).map((l) => Number(l.trim().split(/\s+/)[0]));
const heldBy = (pid) => fs.readdirSync(`/proc/${pid}/fd`).map((fd) => {
  try {
    return fs.readlinkSync(`/proc/${pid}/fd/${fd}`);
  } catch {
    return '';
  }
});
test('short calls one after another are served by one job process that holds nothing of the user\'s between them',
     async () => {
       const folder = newFolder('serial');
       let earlier = null;
       for (const [i, call] of [...CALLS, ...CALLS].entries()) {
         const sub = path.join(folder, `${i}`);
         fs.mkdirSync(sub);
         const step = call.step(sub);
         const answer = step.op === 'inject' ? await injectHere(step.request) : await photoCall(step.fn, step.fields);
         assert.ok(completed(answer), `${call.name}: ${JSON.stringify(answer)}`);
         assertOutputs(call, sub, call.name);
         const idle = jobProcesses();
         assert.ok(idle.length > 0, `${call.name}: a job process waits for the next call`);
         for (const pid of idle) {
           const held = heldBy(pid);
           assert.deepEqual(held.filter((l) => l.startsWith(dir)), [], `job process ${pid} holds nothing of the user's`);
           assert.deepEqual(held.filter((l) => l.startsWith('/') && l !== '/dev/null'), [],
                            `job process ${pid} holds no file between calls: ${held}`);
         }
         if (earlier) assert.deepEqual(idle, earlier, `${call.name}: served by the job process that waited`);
         earlier = idle;
       }
     });

// A photo conversion and a copy-mode injection onto a share that stops
// answering once the call's job process is at work: the host calls
// process.exit and is gone within 5 s; only the job process waits on the
// share (the host saw it blocked there), and it goes once the share answers.
test('a call onto a share that stops answering holds neither the host nor its exit', async (t) => {
  for (const call of [CALLS[0], CALLS[3]]) {
    await withStallingShare(t, dir, 'stall', async ({mountpoint, backing, control}) => {
      const home = fs.mkdtempSync(path.join(dir, 'home-'));
      const step = call.step(mountpoint);
      const script = `const {encode, decode} = require(${JSON.stringify(require.resolve('./support/lathe'))});
        const fs = require('node:fs');
        const {execFileSync} = require('node:child_process');
        const mod = require(${JSON.stringify(modulePath)});
        const step = ${JSON.stringify(step)};
        const report = (what) => { console.log(JSON.stringify({...what, at: Date.now()})); process.exit(0); };
        let answered = false;
        fs.writeFileSync(${JSON.stringify(control)}, 'all');
        if (step.op === 'inject') {
          mod.addInjectMetadataJob(encode('AddInjectMetadataJobRequest', step.request));
        } else {
          const method = step.fn[0].toUpperCase() + step.fn.slice(1);
          mod[step.fn](encode(method + 'Request', step.fields), () => { answered = true; });
        }
        const started = Date.now();
        const poll = () => {
          const pids = execFileSync('ps', ['-o', 'pid=,comm=', '--ppid', String(process.pid)], {encoding: 'utf8'})
              .split('\\n').filter((l) => l.includes('dioptra_lathe_j')).map((l) => Number(l.trim().split(/\\s+/)[0]));
          for (const pid of pids) {
            let state = '', wchan = '';
            try {
              state = fs.readFileSync('/proc/' + pid + '/stat', 'utf8').replace(/^.*\\) /, '')[0];
              wchan = fs.readFileSync('/proc/' + pid + '/wchan', 'utf8');
            } catch {}
            if (state === 'D' || /fuse|request_wait/.test(wchan)) return report({pid, state, wchan, answered});
          }
          if (Date.now() - started > 20000) return report({timeout: true, answered});
          setTimeout(poll, 10);
        };
        poll();`;
      const logFile = path.join(home, 'stderr');
      const logFd = fs.openSync(logFile, 'w');
      const host = spawn(process.execPath, ['-e', script], {env: {...process.env, HOME: home, XDG_CACHE_HOME: ''},
                                                            stdio: ['ignore', 'pipe', logFd]});
      fs.closeSync(logFd);
      let out = '';
      host.stdout.on('data', (d) => (out += d));
      await new Promise((resolve) => host.on('exit', resolve));
      const goneAt = Date.now();
      const report = JSON.parse(out.trim().split('\n').pop() || '{}');
      const exitMs = goneAt - report.at;
      t.diagnostic(`${call.name}: the host was gone ${exitMs} ms after process.exit`);
      assert.equal(report.timeout, undefined, `${call.name}: no job process waited on the share: ${fs.readFileSync(logFile, 'utf8')}`);
      assert.equal(report.answered, false, call.name);
      assert.ok(exitMs < 5000, `${call.name}: the host was gone ${exitMs} ms after process.exit`);
      // The share answers again: the killed job process goes, and what it
      // began takes no name.
      fs.rmSync(control);
      // One that ends while it is read has ended.
      const alive = () => {
        try {
          return !/^\S+ \(.*\) Z/.test(fs.readFileSync(`/proc/${report.pid}/stat`, 'utf8'));
        } catch {
          return false;
        }
      };
      for (let i = 0; i < 500 && alive(); i++) await sleep(20);
      assert.ok(!alive(), `${call.name}: the job process ended once the share answered`);
      for (const name of call.outputs) assert.ok(!exists(path.join(backing, name)), `${call.name}: ${name}`);
    });
  }
});
