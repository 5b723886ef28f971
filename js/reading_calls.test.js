'use strict';
// The calls that only read the user's files (getPhotoInfo, getVideoInfo,
// getStitchCalibration, getFramePreview) parse and decode them in a job
// process, never in the host: a file that crashes whatever opens it
// (support/read_crash.c, as a file that crashes a parser or a decoder)
// ends that process, the call answers a failure naming the file, and the
// host lives on to answer the next call. Which process opened which file
// is traced: the host opens none, a preview session's previews share one
// process and its open decoder, and a cached video information opens
// nothing. Where the job program is missing, the calls answer the same
// from the host. An injection into its own input has the file's movie
// boxes read in a job process too, before the rewrite and after one whose
// process died: the host opens none of its bytes.
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const {spawn, spawnSync} = require('node:child_process');

const {conversionRoads, modulePath, preloadShim, probeVideo, readCrash, run, stereoPhoto, userFilesHost,
       withStallingShare} =
    require('./support/lathe');
const {crashShim, killStopped, literal, shimmedHost, stereoLayout} = require('./support/crash_steps');

const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'lathe-reading-calls-'));
fs.chmodSync(dir, 0o755);
test.after(() => fs.rmSync(dir, {recursive: true, force: true}));
const file = (name) => path.join(dir, name);

const photo = stereoPhoto(file);
const clip = file('clip.mp4');
// Every frame a key frame, so a seek lands on the frame asked for.
run('ffmpeg', ['-nostdin', '-v', 'error', '-y', '-f', 'lavfi', '-i', 'testsrc=duration=1:size=320x160:rate=10',
               '-c:v', 'libx264', '-g', '1', '-pix_fmt', 'yuv420p', clip]);
const shim = readCrash(dir);
const spin = preloadShim(dir, 'read_spin');
const [jobRoad, hostRoad] = conversionRoads(dir);

// Copies of the files under names the shim knows: `mark` in each.
const named = (source, name) => {
  const copy = file(name);
  if (!fs.existsSync(copy)) fs.copyFileSync(source, copy);
  return copy;
};

const preview = (paths, position, session = 7) => ({fn: 'getFramePreview', fields: {
  input_video_paths: paths, position, session_id: session, max_output_width: 160, max_output_height: 160,
  frame_processor_options: {processor_type: 'TYPE_SCALE'}}});
// Each call on a file of `mark`'s naming.
const CALLS = [
  {fn: 'getPhotoInfo', call: (mark) => ({fn: 'getPhotoInfo',
                                         fields: {input_photo_path: named(photo, `${mark}.jpg`)}})},
  {fn: 'getVideoInfo', call: (mark) => ({fn: 'getVideoInfo',
                                         fields: {input_video_path: named(clip, `${mark}.mp4`)}})},
  {fn: 'getFramePreview', call: (mark, session) => preview([named(clip, `${mark}.mp4`)], 0.5, session)},
  {fn: 'getStitchCalibration', call: (mark) => ({fn: 'getStitchCalibration', fields: {video_file_pairs: [
    {left_video_file: named(clip, `${mark}-left.mp4`), right_video_file: named(clip, `${mark}-right.mp4`)}],
    num_frames_to_sample: 1}})},
];

// A host of its own makes `calls` one after another (all at once with
// `parallel`, on the cores `cores` lists): each answer with the trace's
// length after it, and how the host ended.
// Its standard error goes to a file: a job process that storage holds
// keeps it open after the host has gone.
let hosts = 0;
function host(road, calls, env = {}, watch = undefined, {parallel, cores} = {}) {
  const log = file(`host-${++hosts}.log`);
  const stderr = fs.openSync(log, 'w');
  const child = spawnSync(cores ? 'taskset' : process.execPath,
                          [...(cores ? ['-c', cores, process.execPath] : []),
                           path.join(__dirname, 'support', 'reading_child.js'),
                           JSON.stringify({module: road.module, calls, trace: env.READ_TRACE, watch, parallel})],
                          {encoding: 'utf8', timeout: 240000, stdio: ['ignore', 'pipe', stderr],
                           env: {...process.env, HOME: fs.mkdtempSync(file('home-')), LD_PRELOAD: shim, ...env}});
  fs.closeSync(stderr);
  const answers = child.stdout.split('\n').filter((l) => l).map((l) => JSON.parse(l));
  return {answers, status: child.status, signal: child.signal, stderr: fs.readFileSync(log, 'utf8')};
}

// `host`, without holding this process's event loop: hosts run side by side.
function hostAsync(road, calls, env = {}) {
  const log = file(`host-${++hosts}.log`);
  const stderr = fs.openSync(log, 'w');
  const child = spawn(process.execPath,
                      [path.join(__dirname, 'support', 'reading_child.js'),
                       JSON.stringify({module: road.module, calls, trace: env.READ_TRACE})],
                      {stdio: ['ignore', 'pipe', stderr],
                       env: {...process.env, HOME: fs.mkdtempSync(file('home-')), LD_PRELOAD: shim, ...env}});
  fs.closeSync(stderr);
  let out = '';
  child.stdout.on('data', (d) => (out += d));
  const timer = setTimeout(() => child.kill('SIGKILL'), 120000);
  return new Promise((resolve) => child.on('close', (status, signal) => {
    clearTimeout(timer);
    resolve({answers: out.split('\n').filter((l) => l).map((l) => JSON.parse(l)), status, signal,
             stderr: fs.readFileSync(log, 'utf8')});
  }));
}

const traceLines = (trace) => (fs.existsSync(trace) ? fs.readFileSync(trace, 'utf8').split('\n').filter((l) => l)
    .map((l) => {
      const [program, pid, p] = l.split('\t');
      return {program, pid, path: p};
    }) : []);

test('a file that crashes its reader fails the call naming it, and the host answers the next', {skip: !shim},
     () => {
       for (const {fn, call} of CALLS) {
         const crashing = call(`crashme-${fn}`);
         const good = call(`good-${fn}`);
         const ended = host(jobRoad, [crashing, good], {READ_CRASH: 'crashme'});
         assert.equal(ended.signal, null, `${fn}: the host lives\n${ended.stderr}`);
         assert.equal(ended.status, 0, `${fn}\n${ended.stderr}`);
         assert.equal(ended.answers.length, 2, fn);
         const [failed, next] = ended.answers.map((a) => a.answer);
         assert.equal(failed.status.success, false, fn);
         const paths = fs.readdirSync(dir).filter((n) => n.startsWith(`crashme-${fn}`)).map(file);
         assert.ok(paths.length > 0);
         for (const p of paths) assert.ok(failed.status.error_detail.includes(p), `${fn}: ${failed.status.error_detail}`);
         assert.match(failed.status.error_detail, /signal 11/, fn);
         if (fn !== 'getStitchCalibration') {
           assert.equal(next.status.success, true, `${fn}: ${next.status.error_detail}`);
         } else {
           // Two copies of one clip calibrate to nothing: the point is the
           // answer of a host still alive, from a process that read them.
           assert.ok(next.status.error_detail.length > 0);
           assert.doesNotMatch(next.status.error_detail, /signal/);
         }
       }
     });

// A file whose reader loops on the processor (support/read_spin.c), as a
// parser or a decoder that loops on a file does: its process is ended once
// it has used the bound of processor time without reading anything (here
// shortened), its call fails naming the file, and the host lives on. Two
// cores, so that two such readers take every room for a call: the good
// calls queued behind them answer once they are ended, and an injection
// waiting there for its process is cancelled at once (before any reader
// was ended), its output never made.
test('a reader that loops on its file is ended, its call fails naming it, and the calls queued behind answer',
     {skip: !spin}, () => {
       const mark = file('spin.mark');
       const limitMs = 1500;
       const spinning = CALLS.map(({call}, i) => call(`spinme-${i}`, 100 + i));
       const good = CALLS.filter(({fn}) => fn !== 'getStitchCalibration').map(({call}, i) => call(`spingood-${i}`, 200 + i));
       const injected = file('spin-injected.mp4');
       const injection = {fn: 'cancelledInjection', cancelAfterMs: 300, fields: {
         input_video_path: named(clip, 'spingood-inject.mp4'), output_video_path: injected,
         projection_parameters: {equirect_fov: {fov_x: 180, fov_y: 180}, stereo_mode: 'STEREO_MODE_LEFT_RIGHT'},
         overwrite_projection_metadata: true}};
       const ended = host(jobRoad, [...spinning, ...good, injection],
                          {LD_PRELOAD: spin, READ_SPIN: 'spinme', READ_SPIN_MARK: mark,
                           DIOPTRA_LATHE_TEST_READING_CPU_LIMIT_MS: String(limitMs)},
                          undefined, {parallel: true, cores: '0,1'});
       assert.equal(ended.signal, null, `the host lives\n${ended.stderr}`);
       assert.equal(ended.status, 0, ended.stderr);
       assert.equal(ended.answers.length, spinning.length + good.length + 1, ended.stderr);
       const spun = fs.readFileSync(mark, 'utf8').split('\n').filter((l) => l).map((l) => l.split('\t'));
       for (const [i, {fn}] of CALLS.entries()) {
         const {answer, ms} = ended.answers[i];
         const paths = fs.readdirSync(dir).filter((n) => n.startsWith(`spinme-${i}`)).map(file);
         assert.ok(spun.some(([program, , p]) => program === 'dioptra_lathe_job' && paths.includes(p)),
                   `${fn}: its reader looped (${JSON.stringify(spun)})`);
         assert.equal(answer.status.success, false, fn);
         for (const p of paths) assert.ok(answer.status.error_detail.includes(p), `${fn}: ${answer.status.error_detail}`);
         assert.match(answer.status.error_detail, /processor time/, fn);
         assert.ok(ms < 30000, `${fn} answered after ${ms} ms`);
       }
       for (const {answer} of ended.answers.slice(spinning.length, -1)) {
         assert.equal(answer.status.success, true, answer.status.error_detail);
       }
       const {answer: cancelled, ms: cancelledMs} = ended.answers.at(-1);
       assert.equal(cancelled.before.job_status, 'STATUS_PROCESSING', JSON.stringify(cancelled));
       assert.equal(cancelled.cancel.success, true, JSON.stringify(cancelled));
       assert.equal(cancelled.job.job_status, 'STATUS_CANCELLED', JSON.stringify(cancelled));
       assert.ok(cancelled.cancelMs < 1000, `cancelled ${cancelled.cancelMs} ms after the cancel`);
       assert.ok(cancelledMs < Math.min(...ended.answers.slice(0, spinning.length).map((a) => a.ms)),
                 'the injection ended while the readers still held every room');
       assert.ok(!fs.existsSync(injected));
     });

// The calls a job process may meet a fault in: the reading calls above, a
// photo conversion and a video conversion, each on a file of `mark`'s
// naming; and how a good one of each answers.
const convertRequest = (input, output) => ({
  input_video_paths: [input], output_video_path: output, user_flow: 'USER_FLOW_VIDEO_CONVERT',
  frame_processor_options: {processor_type: 'TYPE_SCALE',
                            scale_frame_processor_options: {output_width: 160, output_height: 80}},
  encoder_options: {video_encoder_codec: 'VIDEO_CODEC_ID_H264'}});
const FAULT_CALLS = [
  ...CALLS,
  {fn: 'convertStereoPhoto', call: (mark) => ({fn: 'convertStereoPhoto', fields: {
    input_file: named(photo, `${mark}.jpg`), output_file: file(`${mark}-converted.jpg`), jpeg_quality: 90}})},
  {fn: 'addTranscodeJob', call: (mark) => ({fn: 'addTranscodeJob',
                                            fields: convertRequest(named(clip, `${mark}.mp4`), file(`${mark}-converted.mp4`))})},
];
// An answer's status, whichever call it is (a conversion's: its job's).
const statusOf = (answer) => answer.status || {success: answer.job_status === 'STATUS_COMPLETED', error_detail: ''};
const failedOf = (answer) => (answer.job_status ? answer.job_status !== 'STATUS_COMPLETED' : !answer.status.success);
function judgeGood(fn, answer, where) {
  if (fn !== 'getStitchCalibration') {
    assert.equal(failedOf(answer), false, `${where}: ${JSON.stringify(answer)}`);
  } else {
    // Two copies of one clip calibrate to nothing: an answer of a process
    // that read them.
    assert.doesNotMatch(statusOf(answer).error_detail, /signal|stopped|could not serve/, where);
  }
}

// A job process killed (SIGKILL, as the out-of-memory killer does), crashed
// or stopped as it receives its call, before it answers (the shim halts
// every job process given a call on the marked file, so the one started
// for the call too), on a file that crashes whatever process opens it: the
// host lives, the call fails naming the cause (and, reading, its file), and
// the next call of its kind is answered by a new job process; no file is
// opened in the host. A crash before the answer is the program's fault
// only until it has served: a first call served before it here. A stopped
// one is given up after the answer's bound, shortened here (and a first
// call served before, so that a slow start is never taken for a program
// that cannot serve), its calls in two hosts side by side.
const STOPPED = {signal: 'STOP', cause: /stopped \(by a signal or a debugger\) before it answered/, warm: true,
                 env: {DIOPTRA_LATHE_TEST_ANSWER_SILENCE_MS: '1500'}};
const HALTS = [
  {name: 'killed', id: 'k', signal: 'KILL', cause: /killed by signal 9/},
  {name: 'crashed after its program served', id: 'c', signal: 'SEGV', cause: /signal 11/, warm: true},
  {name: 'stopped, reading', id: 's', ...STOPPED, kinds: ['getPhotoInfo', 'getVideoInfo', 'getFramePreview']},
  {name: 'stopped, reading pairs and converting', id: 'p', ...STOPPED,
   kinds: ['getStitchCalibration', 'convertStereoPhoto', 'addTranscodeJob']},
];
test('a job process killed, crashed or stopped before it answers fails its call alone, never into the host',
     {skip: !shim}, async () => {
       await Promise.all(HALTS.map(async (h) => {
         const calls = FAULT_CALLS.filter((c) => !h.kinds || h.kinds.includes(c.fn));
         const trace = file(`trace-stops-${h.id}.txt`);
         const steps = [];
         if (h.warm) steps.push(CALLS[0].call(`halt-warm-${h.id}`));
         for (const {fn, call} of calls) steps.push(call(`halt-crashme-${h.id}-${fn}`), call(`halt-good-${h.id}`));
         const ended = await hostAsync(jobRoad, steps, {
           READ_CRASH: 'crashme', READ_HALT: `halt-crashme\tcall\t${h.signal}`, READ_TRACE: trace,
           READ_TRACE_MARK: 'halt-', ...h.env});
         assert.equal(ended.signal, null, `${h.name}: the host lives\n${ended.stderr}`);
         assert.equal(ended.status, 0, `${h.name}\n${ended.stderr}`);
         const answers = ended.answers.map((a) => a.answer).slice(h.warm ? 1 : 0);
         assert.equal(answers.length, 2 * calls.length, `${h.name}\n${ended.stderr}`);
         calls.forEach(({fn}, i) => {
           const [failed, next] = answers.slice(2 * i, 2 * i + 2);
           const where = `${h.name}, ${fn}`;
           assert.ok(failedOf(failed), `${where}: ${JSON.stringify(failed)}`);
           assert.match(statusOf(failed).error_detail, h.cause, where);
           if (fn.startsWith('get')) {
             const bad = steps[(h.warm ? 1 : 0) + 2 * i].fields;
             const p = bad.input_photo_path || bad.input_video_path || (bad.input_video_paths || [])[0] ||
                       (bad.video_file_pairs || [{}])[0].left_video_file;
             assert.ok(statusOf(failed).error_detail.includes(p), `${where}: ${statusOf(failed).error_detail}`);
           }
           judgeGood(fn, next, where);
         });
         const opens = traceLines(trace);
         assert.deepEqual(opens.filter((o) => o.program !== 'dioptra_lathe_job'), [], `${h.name}: no open by the host`);
         assert.deepEqual(opens.filter((o) => o.path.includes('crashme')), [], `${h.name}: halted before any open`);
         if (calls.some((c) => c.fn === 'addTranscodeJob')) {
           assert.deepEqual(probeVideo(file(`halt-good-${h.id}-converted.mp4`)), {width: 160, height: 80, frames: 10},
                            `${h.name}: the next conversion`);
         }
       }));
     });

// The job program deleted, then replaced by a copy cut short (an update of
// the app, interrupted), while a host runs: the module starts its job
// processes from the file it found as it loaded, so every next call still
// runs in a job process, and a file that crashes its reader fails its call
// alone.
test('the job program deleted or replaced while a host runs: the calls still run in job processes',
     {skip: !shim}, async () => {
       const install = file('install-replaced');
       fs.mkdirSync(install, {mode: 0o755});
       const module = path.join(install, 'dioptra_editor.node');
       const program = path.join(install, 'dioptra_lathe_job');
       fs.copyFileSync(modulePath, module);
       fs.copyFileSync(path.join(path.dirname(modulePath), 'dioptra_lathe_job'), program);
       fs.chmodSync(program, 0o755);
       const trace = file('trace-replaced.txt');
       const [photoInfo, videoInfo, framePreview, , convertPhoto, convertVideo] = FAULT_CALLS.map((c) => c.call);
       const steps = [
         photoInfo('replaced-good'),
         {op: 'remove', path: program},
         videoInfo('replaced-good'),
         photoInfo('replaced-crashme'),
         framePreview('replaced-good'),
         {op: 'cut', path: program, from: path.join(path.dirname(modulePath), 'dioptra_lathe_job')},
         convertVideo('replaced-crashme'),
         convertPhoto('replaced-good'),
         convertVideo('replaced-good'),
       ];
       const ended = await hostAsync({module}, steps, {READ_CRASH: 'crashme', READ_TRACE: trace,
                                                        READ_TRACE_MARK: 'replaced-'});
       assert.equal(ended.signal, null, `the host lives\n${ended.stderr}`);
       assert.equal(ended.status, 0, ended.stderr);
       const answers = ended.answers.map((a) => a.answer || a);
       assert.equal(answers.length, steps.length, ended.stderr);
       steps.forEach((step, i) => {
         if (step.op) return;
         const crashing = JSON.stringify(step.fields).includes('crashme');
         if (crashing) {
           assert.ok(failedOf(answers[i]), `${step.fn}: ${JSON.stringify(answers[i])}`);
           assert.match(statusOf(answers[i]).error_detail, /signal 11/, step.fn);
         } else {
           judgeGood(step.fn, answers[i], step.fn);
         }
       });
       const opens = traceLines(trace);
       assert.deepEqual(opens.filter((o) => o.program !== 'dioptra_lathe_job'), [], 'no open by the host');
       for (const name of ['replaced-good.mp4', 'replaced-good.jpg']) {
         assert.ok(opens.some((o) => o.path.endsWith(name)), `${name} was read in a job process`);
       }
       assert.deepEqual(probeVideo(file('replaced-good-converted.mp4')), {width: 160, height: 80, frames: 10});
     });

test('the host opens none of the files; a session\'s previews share one process and its decoder', {skip: !shim},
     () => {
       const trace = file('trace-job.txt');
       const clipTraced = named(clip, 'traced-clip.mp4');
       const calls = [
         {fn: 'getPhotoInfo', fields: {input_photo_path: named(photo, 'traced-photo.jpg')}},
         {fn: 'getVideoInfo', fields: {input_video_path: clipTraced}},
         {fn: 'getVideoInfo', fields: {input_video_path: clipTraced}},
         preview([clipTraced], 0.5),
         preview([clipTraced], 0.2),
         preview([clipTraced], 0.8),
         {fn: 'getStitchCalibration', fields: {video_file_pairs: [{left_video_file: named(clip, 'traced-left.mp4'),
                                                               right_video_file: named(clip, 'traced-right.mp4')}],
                                               num_frames_to_sample: 1}},
       ];
       const ended = host(jobRoad, calls, {READ_TRACE: trace, READ_TRACE_MARK: 'traced-'});
       assert.equal(ended.status, 0, ended.stderr);
       const [info, video, cached, first, second, third, calibration] = ended.answers;
       for (const a of [info, video, cached, first, second, third]) assert.equal(a.answer.status.success, true);
       assert.deepEqual(cached.answer, video.answer);
       const opens = traceLines(trace);
       assert.deepEqual([...new Set(opens.map((o) => o.program))], ['dioptra_lathe_job'], 'no open by the host');
       for (const name of ['traced-photo.jpg', 'traced-clip.mp4', 'traced-left.mp4', 'traced-right.mp4']) {
         assert.ok(opens.some((o) => o.path.endsWith(name)), `${name} was read`);
       }
       assert.ok(calibration.traced > third.traced, 'the calibration read its clips');
       assert.equal(cached.traced, video.traced, 'a cached video information opens nothing');
       assert.equal(third.traced, first.traced, 'later previews of the session reuse its open decoder');
       const previewOpeners = new Set(opens.slice(cached.traced, first.traced).map((o) => o.pid));
       assert.equal(previewOpeners.size, 1, 'one process renders the session');
     });

test('without the job program the calls answer the same from the host', {skip: !shim}, () => {
  const calls = [
    {fn: 'getPhotoInfo', fields: {input_photo_path: photo}},
    {fn: 'getVideoInfo', fields: {input_video_path: clip}},
    preview([clip], 0.5),
    preview([clip], 0.3),
  ];
  const opened = {};
  const answers = {};
  for (const road of [jobRoad, hostRoad]) {
    const trace = file(`trace-${road.fallback ? 'host' : 'job'}-same.txt`);
    const ended = host(road, calls, {READ_TRACE: trace, READ_TRACE_MARK: dir});
    assert.equal(ended.status, 0, ended.stderr);
    answers[road.name] = ended.answers.map((a) => a.answer);
    opened[road.name] = new Set(traceLines(trace).filter((o) => o.path === photo || o.path === clip)
        .map((o) => o.program));
  }
  assert.deepEqual(answers[hostRoad.name], answers[jobRoad.name]);
  assert.deepEqual([...opened[jobRoad.name]], ['dioptra_lathe_job']);
  assert.deepEqual([...opened[hostRoad.name]], ['node']);
  for (const a of answers[jobRoad.name]) assert.equal(a.status.success, true);
  // The preview is a JPEG of the size asked for, as ffprobe reads it.
  const jpeg = file('same.jpg');
  fs.writeFileSync(jpeg, Buffer.from(answers[jobRoad.name][2].preview.jpeg_data, 'base64'));
  const probed = JSON.parse(run('ffprobe', ['-v', 'error', '-show_streams', '-of', 'json', jpeg])).streams[0];
  assert.deepEqual([probed.codec_name, probed.width, probed.height], ['mjpeg', 160, 80]);
});

test('a share that stops answering holds the job process alone, and the call fails naming the file', async (t) => {
  await withStallingShare(t, dir, 'stall', async ({mountpoint, control}) => {
    const onShare = {photo: path.join(mountpoint, 'photo.jpg'), clip: path.join(mountpoint, 'clip.mp4')};
    fs.copyFileSync(photo, onShare.photo);
    fs.copyFileSync(clip, onShare.clip);
    // Every call on the share waits until the control file goes.
    fs.writeFileSync(control, 'all');
    try {
      const limitMs = 3000;
      const ended = host(jobRoad, [{fn: 'getPhotoInfo', fields: {input_photo_path: onShare.photo}},
                                   preview([onShare.clip], 0.5),
                                   {fn: 'getVideoInfo', fields: {input_video_path: onShare.clip}}],
                         {DIOPTRA_LATHE_TEST_STALL_LIMIT_MS: String(limitMs)}, mountpoint);
      assert.equal(ended.status, 0, ended.stderr);
      for (const [i, p] of [onShare.photo, onShare.clip, onShare.clip].entries()) {
        const {answer, ms, held, blocked} = ended.answers[i];
        assert.equal(answer.status.success, false, p);
        assert.ok(answer.status.error_detail.includes(p), answer.status.error_detail);
        assert.match(answer.status.error_detail, /made no progress/);
        assert.ok(ms < limitMs + 30000, `answered after ${ms} ms`);
        assert.equal(held, 0, 'no descriptor of the host\'s on the share');
        assert.equal(blocked, 0, 'no thread of the host\'s waits on the share');
      }
    } finally {
      fs.rmSync(control, {force: true});
    }
  });
});

// The job process killed at the entry of the rewrite's first write (the
// append: nothing changed, the answer FAILED) or of its first sync (the new
// movie box written whole: COMPLETED), as support/crash_at.c stops it. The
// settling puts the file right without telling the host which box stands:
// the host tells that from the file's movie boxes, read in a job process
// as those before the rewrite were, and only that answers COMPLETED there.
test('an injection into its own input opens nothing of the file in the host, also where its job process dies',
     {skip: !shim}, async (t) => {
       const crash = crashShim(dir);
       if (!crash) return t.skip('no C compiler to build the test shim');
       // Movie box last: the rewrite appends the new one.
       const source = file('inplace-source.mp4');
       run('ffmpeg', ['-nostdin', '-v', 'error', '-y', '-f', 'lavfi', '-i', 'testsrc=duration=1:size=160x80:rate=10',
                      '-c:v', 'libx264', '-pix_fmt', 'yuv420p', source]);
       const injected = 'side by side, tiled equirectangular';
       const cases = [
         {name: 'a rewrite that completes', status: 'STATUS_COMPLETED', injected: true},
         {name: 'its job process killed before the append', at: ['write', 1], status: 'STATUS_FAILED', injected: false},
         {name: 'its job process killed once the new box was written', at: ['sync', 1], status: 'STATUS_COMPLETED',
          injected: true},
       ];
       for (const [i, c] of cases.entries()) {
         const p = file(`inplace-traced-${i}.mp4`);
         fs.copyFileSync(source, p);
         const trace = file(`trace-inplace-${i}.txt`);
         const env = {LD_PRELOAD: shim, READ_TRACE: trace, READ_TRACE_MARK: 'inplace-traced-'};
         const steps = [{op: 'inject', request: {
           input_video_path: p, output_video_path: p,
           projection_parameters: {equirect_fov: {fov_x: 180, fov_y: 180}, stereo_mode: 'STEREO_MODE_LEFT_RIGHT'},
           overwrite_projection_metadata: true}}];
         let answers;
         if (!c.at) {
           ({answers} = userFilesHost(dir, jobRoad, steps, {env}));
         } else {
           const home = fs.mkdtempSync(file('home-'));
           const real = fs.realpathSync(p);
           const mark = file(`inplace-${i}.mark`);
           const stopped = await shimmedHost(jobRoad, crash, {
             home, roots: [path.dirname(real)], mark, steps, env, once: true, timeoutMs: 180000,
             stopAt: {program: 'dioptra_lathe_job', kind: c.at[0], nth: c.at[1], pattern: `^${literal(real)}$`}});
           assert.ok(stopped.stopped, `${c.name}: the shim never stopped the rewrite (${JSON.stringify(stopped.answers)})`);
           const [, metKind] = fs.readFileSync(mark, 'utf8').trim().split('\t');
           assert.equal(metKind, c.at[0], `${c.name}: where the shim stopped`);
           ({answers} = await killStopped(stopped));
         }
         const answer = answers[0] || {};
         assert.equal(answer.job_status, c.status, `${c.name}: ${JSON.stringify(answers)}`);
         if (!c.injected) assert.match(JSON.stringify(answer), /killed by signal 9/, c.name);
         assert.equal(stereoLayout(p), c.injected ? injected : null, c.name);
         if (!c.injected) assert.ok(fs.readFileSync(p).equals(fs.readFileSync(source)), `${c.name}: as it was`);
         const opens = traceLines(trace);
         assert.ok(opens.some((o) => o.program === 'dioptra_lathe_job'), `${c.name}: a job process read it`);
         assert.deepEqual(opens.filter((o) => o.program !== 'dioptra_lathe_job'), [], `${c.name}: no open by the host`);
       }
     });

// The same injection into a file on a share that stops answering: the
// reading of its movie boxes and the rewrite wait in job processes, each
// ended once it makes no progress, and the job fails; no thread of the
// host's waits on the share, so process.exit ends the host at once.
test('an injection into its own input on a share that stops answering holds neither the host nor its exit', async (t) => {
  await withStallingShare(t, dir, 'stall-inplace', async ({mountpoint, control}) => {
    const p = path.join(mountpoint, 'clip.mp4');
    fs.copyFileSync(clip, p);
    const script = `const {encode, decode} = require(${JSON.stringify(require.resolve('./support/lathe'))});
      const fs = require('node:fs');
      const mod = require(${JSON.stringify(modulePath)});
      fs.writeFileSync(${JSON.stringify(control)}, 'all');
      const start = Date.now();
      const queued = decode('AddInjectMetadataJobResponse', mod.addInjectMetadataJob(encode('AddInjectMetadataJobRequest', {
        input_video_path: ${JSON.stringify(p)}, output_video_path: ${JSON.stringify(p)},
        projection_parameters: {equirect_fov: {fov_x: 180, fov_y: 180}, stereo_mode: 'STEREO_MODE_LEFT_RIGHT'},
        overwrite_projection_metadata: true})));
      const poll = () => {
        const s = decode('GetJobStatusResponse',
                         mod.getJobStatus(encode('GetJobStatusRequest', {job_id: queued.job_status.job_id}))).job_status;
        if (s.job_status === 'STATUS_QUEUED' || s.job_status === 'STATUS_PROCESSING') return setTimeout(poll, 20);
        console.log(JSON.stringify({answer: s, ms: Date.now() - start, at: Date.now()}));
        process.exit(0);
      };
      poll();`;
    const log = file('stall-inplace.log');
    const stderr = fs.openSync(log, 'w');
    const host = spawn(process.execPath, ['-e', script], {
      env: {...process.env, HOME: fs.mkdtempSync(file('home-')), XDG_CACHE_HOME: '', DIOPTRA_LATHE_TEST_STALL_LIMIT_MS: '3000'},
      stdio: ['ignore', 'pipe', stderr]});
    fs.closeSync(stderr);
    let out = '';
    host.stdout.on('data', (d) => (out += d));
    try {
      await new Promise((resolve) => host.on('exit', resolve));
      const gone = Date.now();
      const {answer, ms, at} = JSON.parse(out.trim().split('\n').pop() || '{}');
      assert.ok(answer, fs.readFileSync(log, 'utf8'));
      assert.equal(answer.job_status, 'STATUS_FAILED', JSON.stringify(answer));
      assert.match(answer.status.error_detail, /made no progress/);
      assert.ok(ms < 60000, `answered after ${ms} ms`);
      assert.ok(gone - at < 5000, `the host was gone ${gone - at} ms after process.exit`);
    } finally {
      fs.rmSync(control, {force: true});
    }
  });
});
