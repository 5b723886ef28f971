'use strict';
// Every thread or process the engine starts may be refused (a task limit
// reached), stopped (a signal, a debugger, a share that stops answering) or
// killed (a memory limit): the call that needed it is answered in bounded
// time with its cause, the host lives, and the next call works. Each host
// here is a Node process of its own (HOST below), driven line by line; its
// outputs are judged by ffprobe and md5, its answers by their text and
// time.
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const {spawn, execFileSync} = require('node:child_process');
const {modulePath, binaryDir, stereoPhoto, clipWriter, clipParts, probeVideo, run, sbsToTopBottomRequest, threadRefuser} = require('./support/lathe');
const {crashShim, literal, md5} = require('./support/crash_steps');

const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

// The host: loads the module, holds BALLAST_MB of its own (0 unless set),
// says "loaded", then for each line it reads
// (JSON) answers one line: {op: 'photos', calls: [{fn, fields}]} makes the
// calls at once and answers their statuses; {op: 'jobs', jobs: [{kind,
// request}]} queues the jobs at once and answers each one's end; {op:
// 'all', calls, jobs, callsAtProgress} does both (the calls at once, once
// the first job's progress reached callsAtProgress) and answers {photos,
// jobs, callsAt}. Each with the milliseconds it took. It exits at the end
// of its input.
const HOST = `
const {encode, decode} = require(process.argv[1]);
const mod = require(process.argv[2]);
// What an app holds of its own, its documents and caches: BALLAST_MB.
globalThis.ballast = Buffer.alloc(Number(process.env.BALLAST_MB || 0) * 2 ** 20, 1);
const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));
const photo = ({fn, fields}) => new Promise((resolve) => {
  const start = Date.now();
  const method = fn[0].toUpperCase() + fn.slice(1);
  mod[fn](encode(method + 'Request', fields),
          (bytes) => resolve({...decode(method + 'Response', bytes).status, ms: Date.now() - start}));
});
const jobStatus = (id) => decode('GetJobStatusResponse',
                                 mod.getJobStatus(encode('GetJobStatusRequest', {job_id: id}))).job_status;
// onProgress(progress) as the first job runs, and 1 once it ended.
async function jobs(list, onProgress = () => {}) {
  const start = Date.now();
  const ids = list.map(({kind, request}) => {
    const method = kind === 'inject' ? 'AddInjectMetadataJob' : 'AddTranscodeJob';
    const fn = method[0].toLowerCase() + method.slice(1);
    return decode(method + 'Response', mod[fn](encode(method + 'Request', request))).job_status.job_id;
  });
  const ends = ids.map(() => null);
  while (ends.some((e) => e === null)) {
    ids.forEach((id, i) => {
      if (ends[i] !== null) return;
      const s = jobStatus(id);
      if (s.job_status !== 'STATUS_QUEUED' && s.job_status !== 'STATUS_PROCESSING') {
        ends[i] = {...s, ms: Date.now() - start};
      }
      if (i === 0) onProgress(ends[i] ? 1 : s.progress || 0);
    });
    await sleep(20);
  }
  return ends;
}
// The calls made once the first job's progress reached c.callsAtProgress
// (at once without it), which the answer tells (callsAt).
async function all(c) {
  let reached;
  const progressReached = new Promise((resolve) => { reached = resolve; });
  const ends = jobs(c.jobs, (progress) => { if (progress >= (c.callsAtProgress || 0)) reached(progress); });
  const callsAt = await progressReached;
  return {photos: await Promise.all(c.calls.map(photo)), jobs: await ends, callsAt};
}
const lines = require('node:readline').createInterface({input: process.stdin});
lines.on('line', async (line) => {
  const c = JSON.parse(line);
  const answer = c.op === 'photos' ? await Promise.all(c.calls.map(photo))
      : c.op === 'jobs' ? await jobs(c.jobs)
      : await all(c);
  process.stdout.write(JSON.stringify(answer) + '\\n');
});
lines.on('close', () => process.exit(0));
process.stdout.write('"loaded"\\n');
`;

// The hosts still running: a failed case leaves its host waiting for its
// next line, which would keep this file from ending; they are killed after
// the file's tests (their job processes end with them).
const hosts = new Set();

// A host started with `env` added (HOME its own); `beforeLoad(pid)` runs
// before it loads the module (the host waits for a line first). ask(command)
// answers the host's next line; end() closes its input and answers how it
// ended, with its log.
async function startHost(dir, env = {}, beforeLoad = () => {}) {
  const home = fs.mkdtempSync(path.join(dir, 'home-'));
  const script = `process.stdin.once('data', () => { process.stdin.pause(); ${HOST} });`;
  const child = spawn(process.execPath, ['-e', script, path.join(__dirname, 'support', 'lathe.js'), modulePath],
                      {env: {...process.env, HOME: home, ...env}, stdio: ['pipe', 'pipe', 'pipe']});
  let log = '';
  let buffered = '';
  const waiting = [];
  const lines = [];
  child.stderr.on('data', (d) => { log += d; });
  child.stdout.on('data', (d) => {
    buffered += d;
    for (let at; (at = buffered.indexOf('\n')) >= 0; buffered = buffered.slice(at + 1)) {
      const line = JSON.parse(buffered.slice(0, at));
      if (waiting.length > 0) waiting.shift()(line); else lines.push(line);
    }
  });
  hosts.add(child);
  const ended = new Promise((resolve) => child.on('close', (status, signal) => {
    hosts.delete(child);
    resolve({status, signal});
  }));
  const next = () => (lines.length > 0 ? Promise.resolve(lines.shift()) : new Promise((resolve) => waiting.push(resolve)));
  // A host that ends first answers null.
  const line = () => Promise.race([next(), ended.then(() => null)]);
  await beforeLoad(child.pid);
  child.stdin.write('go\n');
  assert.equal(await line(), 'loaded', `the host did not load: ${log}`);
  return {
    pid: child.pid,
    log: () => log,
    ask: (command) => {
      child.stdin.write(`${JSON.stringify(command)}\n`);
      return line();
    },
    end: async () => {
      child.stdin.end();
      const how = await ended;
      return {...how, log};
    },
  };
}

// The job processes a host started (the kernel keeps 15 characters of a
// command's name): those whose one argument is the host's id.
const jobProcessesOf = (host) => run('ps', ['-o', 'pid=,comm=,args=', '--ppid', String(host)])
    .split('\n').map((l) => l.trim().split(/\s+/))
    .filter(([, comm, , argument]) => comm === 'dioptra_lathe_j' && argument === String(host))
    .map(([pid]) => Number(pid));

async function jobProcessAtLoad(host) {
  for (let i = 0; i < 1500; ++i) {
    const [pid] = jobProcessesOf(host);
    if (pid) return pid;
    await sleep(20);
  }
  return null;
}

// A cgroup of `controller`'s (v1, as on this machine, or v2), made for the
// test and removed after it; null where none can be made.
function cgroup(t, controller, name) {
  for (const root of [`/sys/fs/cgroup/${controller}`, '/sys/fs/cgroup']) {
    const controllers = path.join(root, 'cgroup.controllers');
    if (root === '/sys/fs/cgroup' && (!fs.existsSync(controllers) ||
                                      !fs.readFileSync(controllers, 'utf8').split(/\s+/).includes(controller))) {
      continue;
    }
    if (!fs.existsSync(path.join(root, 'cgroup.procs'))) continue;
    const dir = path.join(root, `lathe_${name}_${process.pid}`);
    try {
      fs.mkdirSync(dir);
    } catch {
      continue;
    }
    t.after(async () => {
      // A host a failed case left would hold the group.
      for (const child of hosts) child.kill('SIGKILL');
      for (let i = 0; i < 200; ++i) {
        try {
          fs.rmdirSync(dir);
          return;
        } catch {
          await sleep(50);
        }
      }
    });
    const file = (f) => path.join(dir, f);
    return {
      dir,
      v2: root === '/sys/fs/cgroup',
      write: (f, value) => fs.writeFileSync(file(f), String(value)),
      read: (f) => fs.readFileSync(file(f), 'utf8'),
      // A "key value" line's value.
      count: (f, key) => Number((new RegExp(`^${key} (\\d+)$`, 'm').exec(fs.readFileSync(file(f), 'utf8')) || [0, -1])[1]),
    };
  }
  return null;
}

const isJpeg = (p, width) => {
  if (!fs.existsSync(p)) return false;
  const got = probeVideo(p);
  return got !== null && (width === undefined || got.width === width);
};

test('process limits', async (t) => {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'lathe-limits-'));
  fs.chmodSync(dir, 0o755);
  t.after(() => fs.rmSync(dir, {recursive: true, force: true}));
  t.after(() => {
    for (const child of hosts) child.kill('SIGKILL');
  });
  const file = (name) => path.join(dir, name);
  const photo = stereoPhoto(file);
  const convert = (output) => ({fn: 'convertStereoPhoto', fields: {input_file: photo, output_file: output,
                                                                   jpeg_quality: 90}});
  // The panorama the conversion makes of photo: a picture ffprobe reads.
  const converted = (p) => isJpeg(p);
  // A stereo photo of two 4000x2000 eyes, made once: its conversion takes
  // some hundreds of megabytes.
  let big = null;
  const convertBig = (output) => {
    if (!big) {
      const eye = (name, source) => {
        run('ffmpeg', ['-nostdin', '-v', 'error', '-y', '-f', 'lavfi', '-i', `${source}=size=4000x2000`,
                       '-frames:v', '1', '-q:v', '4', file(name)]);
        return file(name);
      };
      fs.copyFileSync(eye('big-left.jpg', 'testsrc'), file('big.jpg'));
      const gpano = {FullPanoWidthPixels: 8000, FullPanoHeightPixels: 4000, CroppedAreaLeftPixels: 2000,
                     CroppedAreaTopPixels: 1000, CroppedAreaImageWidthPixels: 4000, CroppedAreaImageHeightPixels: 2000};
      run('exiftool', ['-q', '-overwrite_original', ...Object.entries(gpano).map(([k, v]) => `-XMP-GPano:${k}=${v}`),
                       '-XMP-GPano:ProjectionType=equirectangular', '-XMP-GImage:ImageMimeType=image/jpeg',
                       `-XMP-GImage:ImageData<=${eye('big-right.jpg', 'testsrc2')}`, file('big.jpg')]);
      big = file('big.jpg');
    }
    return {fn: 'convertStereoPhoto', fields: {input_file: big, output_file: output, jpeg_quality: 90}};
  };
  const clip = clipWriter(file)('clip.mp4', [...clipParts.picture, ...clipParts.x264]);
  const inject = (output, input = clip) => ({kind: 'inject', request: {
    input_video_path: input, output_video_path: output,
    projection_parameters: {equirect_fov: {fov_x: 180, fov_y: 180}, stereo_mode: 'STEREO_MODE_LEFT_RIGHT'}}});
  // A conversion of clip to 160x160, all its 10 frames.
  const scale = (output) => ({kind: 'transcode', request: {
    input_video_paths: [clip], output_video_path: output,
    frame_processor_options: {processor_type: 'TYPE_SCALE', scale_frame_processor_options: {output_width: 160, output_height: 160}},
    encoder_options: {video_encoder_codec: 'VIDEO_CODEC_ID_H264'}}});
  const scaled = (p) => {
    const made = probeVideo(p);
    return made !== null && made.width === 160 && made.frames === 10;
  };
  // The projection ffprobe reads in a video's side data; null for none.
  const projectionOf = (p) => {
    const [video] = JSON.parse(run('ffprobe', ['-v', 'error', '-show_streams', '-select_streams', 'v:0', '-of', 'json', p])).streams;
    const mapping = (video.side_data_list || []).find((d) => d.side_data_type === 'Spherical Mapping');
    return mapping ? mapping.projection : null;
  };

  // A task limit reached as three photo calls and two injections (to a
  // copy, and in place) start at once, with 0, 2 and 4 tasks to spare (a
  // pids cgroup: as root, RLIMIT_NPROC would not count): the host lives,
  // each call is answered, a failure with its cause and no output (the
  // file in place as it was), a success with its file; and once tasks are
  // free again the next call and injection work.
  await t.test('a task limit reached while calls start', async (t) => {
    if (process.getuid() !== 0) return t.skip('needs root to make a cgroup');
    const rows = [];
    for (const spare of [0, 2, 4]) {
      const group = cgroup(t, 'pids', `tasks${spare}`);
      if (!group) return t.skip('no pids cgroup can be made here');
      const host = await startHost(dir, {}, (pid) => group.write('cgroup.procs', pid));
      assert.ok(await jobProcessAtLoad(host.pid), 'the module starts a job process as it loads');
      // Its tasks settle (threads the load started, the sweep's process).
      await sleep(500);
      const refused = group.count('pids.events', 'max');
      group.write('pids.max', Number(group.read('pids.current')) + spare);
      const outputs = [0, 1, 2].map((i) => file(`limited-${spare}-${i}.jpg`));
      const injected = file(`limited-${spare}.mp4`);
      const inPlace = file(`in-place-${spare}.mp4`);
      fs.copyFileSync(clip, inPlace);
      const all = await host.ask({op: 'all', calls: outputs.map(convert),
                                  jobs: [inject(injected), inject(inPlace, inPlace)]});
      group.write('pids.max', 'max');
      assert.ok(all, `the host died under the limit with ${spare} tasks to spare: ${host.log()}`);
      const answers = all.photos;
      const [injection] = all.jobs;
      if (injection.job_status === 'STATUS_COMPLETED') {
        assert.match(String(projectionOf(injected)), /equirectangular/, 'the injection answered COMPLETED without its file');
      } else {
        assert.equal(injection.job_status, 'STATUS_FAILED', JSON.stringify(injection));
        assert.match(injection.status.error_detail, /too many tasks|Resource temporarily unavailable/,
                     `${spare} to spare, the injection: ${JSON.stringify(injection)}\n${host.log()}`);
        assert.ok(!fs.existsSync(injected), 'a failed injection left its output');
      }
      const injectedThere = all.jobs[1];
      if (injectedThere.job_status === 'STATUS_COMPLETED') {
        assert.match(String(projectionOf(inPlace)), /equirectangular/, 'the injection in place answered COMPLETED without it');
      } else {
        assert.equal(injectedThere.job_status, 'STATUS_FAILED', JSON.stringify(injectedThere));
        assert.match(injectedThere.status.error_detail, /too many tasks|Resource temporarily unavailable/,
                     `${spare} to spare, the injection in place: ${JSON.stringify(injectedThere)}\n${host.log()}`);
        assert.equal(md5(inPlace), md5(clip), 'a failed injection in place changed its file');
      }
      assert.ok(group.count('pids.events', 'max') > refused, `the limit was never met with ${spare} to spare`);
      answers.forEach((answer, i) => {
        if (answer.success) {
          assert.ok(converted(outputs[i]), `a call answered success without its file (${spare} to spare)`);
        } else {
          assert.match(answer.error_detail, /too many tasks|Resource temporarily unavailable/,
                       `${spare} to spare, call ${i}: ${JSON.stringify(answer)}\n${host.log()}`);
          assert.ok(!fs.existsSync(outputs[i]), `a failed call left ${outputs[i]}`);
        }
        // Answered at once: nothing waits for a thread or process that never came.
        assert.ok(answer.ms < 30000, `call ${i} took ${answer.ms} ms`);
      });
      const again = file(`again-${spare}.jpg`);
      const [next] = await host.ask({op: 'photos', calls: [convert(again)]});
      assert.ok(next && next.success, `the next call after the limit failed: ${JSON.stringify(next)}\n${host.log()}`);
      assert.ok(converted(again));
      const injectedAgain = file(`again-${spare}.mp4`);
      const [nextJob] = await host.ask({op: 'jobs', jobs: [inject(injectedAgain)]});
      assert.equal(nextJob.job_status, 'STATUS_COMPLETED', `the next injection: ${JSON.stringify(nextJob)}\n${host.log()}`);
      assert.match(String(projectionOf(injectedAgain)), /equirectangular/);
      const ended = await host.end();
      assert.deepEqual([ended.status, ended.signal], [0, null], `the host did not live: ${ended.log}`);
      rows.push({spare, answers: answers.map((a) => (a.success ? `ok ${a.ms} ms` : `${a.error_detail} (${a.ms} ms)`)),
                 injection: `${injection.job_status} ${injection.status?.error_detail ?? ""} (${injection.ms} ms)`,
                 in_place: `${injectedThere.job_status} ${injectedThere.status?.error_detail ?? ""} (${injectedThere.ms} ms)`});
    }
    t.diagnostic(JSON.stringify(rows));
  });

  // A conversion's job process refused its threads from its nth start on
  // (support/thread_refuser.c, as a task limit met midway refuses them),
  // for each n until one is refused nothing: its command thread, its
  // reading and encoding threads, the codecs'. Each conversion is answered
  // in its own host, FAILED naming the cause and without its output, or
  // COMPLETED with its file where the job went on with fewer threads; never
  // an abort of the job process ("signal 6"); and the host lives.
  await t.test('a conversion refused its threads in the job process', async (t) => {
    const shim = threadRefuser(dir);
    if (!shim) return t.skip('no C compiler to build the thread refuser');
    const rows = [];
    for (let from = 1; from <= 120; ++from) {
      const mark = file(`refused-${from}`);
      const host = await startHost(dir, {LD_PRELOAD: shim, REFUSE_THREADS_IN: 'dioptra_lathe_job',
                                         REFUSE_THREADS_FROM: String(from), REFUSE_THREADS_MARK: mark});
      const output = file(`refused-${from}.mp4`);
      const [job] = await host.ask({op: 'jobs', jobs: [scale(output)]});
      const ended = await host.end();
      assert.deepEqual([ended.status, ended.signal], [0, null], `the host did not live (from thread ${from}): ${ended.log}`);
      const refused = fs.existsSync(mark) ? fs.readFileSync(mark, 'utf8').trim().split('\n').length : 0;
      if (job.job_status === 'STATUS_COMPLETED') {
        assert.ok(scaled(output), `COMPLETED without its file (from thread ${from}): ${JSON.stringify(probeVideo(output))}`);
      } else {
        assert.equal(job.job_status, 'STATUS_FAILED', JSON.stringify(job));
        assert.match(job.status.error_detail, /the system refused a new thread: too many tasks|Resource temporarily unavailable/,
                     `from thread ${from}: ${JSON.stringify(job)}\n${ended.log}`);
        assert.ok(refused > 0, `failed with no thread refused (from thread ${from}): ${job.status.error_detail}`);
        assert.ok(!fs.existsSync(output), `a failed conversion left its output (from thread ${from})`);
      }
      rows.push({from, refused, answer: job.job_status === 'STATUS_COMPLETED' ? 'COMPLETED' : job.status.error_detail});
      // Past the conversion's last thread: nothing more to refuse.
      if (refused === 0) break;
    }
    t.diagnostic(JSON.stringify(rows));
    assert.equal(rows[rows.length - 1].refused, 0, 'the conversion never ran with all its threads');
    // The refusals reached the conversion's own threads: the job process
    // answered them itself, as it does for its command thread.
    assert.ok(rows.some((r) => /^The conversion cannot run: the system refused a new thread: too many tasks/.test(r.answer)),
              JSON.stringify(rows));
  });

  // A job process stopped mid-call (the crash shim stops it at its first
  // file made in the output's folder, as a debugger or a share that stops
  // answering would hold it): the photo call, and the injection with a
  // conversion queued behind it, are answered within the bound naming the
  // cause; the conversion then runs, and the next call works. The bound is
  // a minute; the tests' build (LATHE_TEST_SEAMS) lets the hosts here
  // shorten it to 5 s, which the answers then name. Both hosts run side by
  // side.
  await t.test('a job process stopped mid-call', async (t) => {
    const shim = crashShim(dir);
    if (!shim) return t.skip('no C compiler to build the crash shim');
    const cache = path.join(binaryDir, 'CMakeCache.txt');
    const seams = fs.existsSync(cache) && /^LATHE_TEST_SEAMS:BOOL=ON$/m.test(fs.readFileSync(cache, 'utf8'));
    const limitS = seams ? 5 : 60;
    const stopIn = (folder, mark) => ({LD_PRELOAD: shim, CRASH_ROOTS: folder, CRASH_MARK: mark, CRASH_ONCE: '1',
                                       DIOPTRA_LATHE_TEST_STALL_LIMIT_MS: '5000',
                                       CRASH_AT: ['dioptra_lathe_job', 'create', '1', `^${literal(folder)}/`].join('\t')});
    const photos = file('stopped-photos');
    const videos = file('stopped-videos');
    const elsewhere = file('not-stopped');
    for (const folder of [photos, videos, elsewhere]) fs.mkdirSync(folder);
    const clipMd5 = md5(clip);
    const marks = [file('photo-mark'), file('inject-mark')];
    const [photoHost, jobHost] = await Promise.all([startHost(dir, stopIn(photos, marks[0])),
                                                    startHost(dir, stopIn(videos, marks[1]))]);
    const injected = path.join(videos, 'injected.mp4');
    const convertedClip = path.join(elsewhere, 'converted.mp4');
    const [[stoppedPhoto], [injection, conversion]] = await Promise.all([
      photoHost.ask({op: 'photos', calls: [convert(path.join(photos, 'out.jpg'))]}),
      jobHost.ask({op: 'jobs', jobs: [
        inject(injected), scale(convertedClip)]}),
    ]);
    for (const mark of marks) assert.ok(fs.existsSync(mark), `the shim never stopped the job process (${mark})`);
    const stalled = new RegExp(`made no progress for ${limitS} s \\(it was stopped \\(by a signal or a debugger\\)\\); it was ended`);
    assert.ok(stoppedPhoto && !stoppedPhoto.success, JSON.stringify(stoppedPhoto));
    assert.match(stoppedPhoto.error_detail, stalled);
    assert.equal(injection.job_status, 'STATUS_FAILED', JSON.stringify(injection));
    assert.match(injection.status.error_detail, stalled);
    // The bound, and up to a minute more for the looks, the kill and the
    // settling on a busy machine: not until someone resumes it, nor for ever.
    for (const ms of [stoppedPhoto.ms, injection.ms]) {
      assert.ok(ms >= limitS * 1000 - 500 && ms < limitS * 1000 + 60000, `answered after ${ms} ms`);
    }
    assert.ok(!fs.existsSync(path.join(photos, 'out.jpg')) && !fs.existsSync(injected), 'an output took its name');
    assert.equal(md5(clip), clipMd5, 'the input changed');
    // The queue went on: the conversion behind the injection ran.
    assert.equal(conversion.job_status, 'STATUS_COMPLETED', JSON.stringify(conversion));
    assert.ok(scaled(convertedClip), `the conversion's file: ${JSON.stringify(probeVideo(convertedClip))}`);
    // The next call, in a new process (the shim stops only once).
    const [next] = await photoHost.ask({op: 'photos', calls: [convert(path.join(photos, 'again.jpg'))]});
    assert.ok(next.success, JSON.stringify(next));
    assert.ok(converted(path.join(photos, 'again.jpg')));
    for (const host of [photoHost, jobHost]) {
      const ended = await host.end();
      assert.deepEqual([ended.status, ended.signal], [0, null], ended.log);
    }
    t.diagnostic(JSON.stringify({photo_ms: stoppedPhoto.ms, injection_ms: injection.ms, conversion_ms: conversion.ms}));
  });

  // A job process the kernel kills for memory (its memory cgroup's limit
  // reached: the idle process moved into one of 64 MiB before a call on a
  // large photo) is answered naming that; one killed by another program
  // (the test, while the shim holds it mid-call) naming memory as the
  // likely cause. The next call works.
  await t.test('a job process killed mid-call', async (t) => {
    const cases = [
      {name: 'by a memory limit', cause: /ended unexpectedly: it was killed by signal 9 \(Killed\): it ran out of memory/},
      {name: 'by another program', cause: /killed by signal 9 \(Killed\), which the engine did not send: possibly out of memory/},
    ];
    const shim = crashShim(dir);
    for (const c of cases) {
      await t.test(c.name, async (t) => {
        const folder = file(`killed-${cases.indexOf(c)}`);
        fs.mkdirSync(folder);
        const output = path.join(folder, 'out.jpg');
        let host;
        let group = null;
        let answer;
        if (c.name === 'by a memory limit') {
          if (process.getuid() !== 0) return t.skip('needs root to make a cgroup');
          group = cgroup(t, 'memory', 'oom');
          if (!group) return t.skip('no memory cgroup can be made here');
          group.write(group.v2 ? 'memory.max' : 'memory.limit_in_bytes', 64 << 20);
          try {
            group.write(group.v2 ? 'memory.swap.max' : 'memory.memsw.limit_in_bytes', group.v2 ? 0 : 64 << 20);
          } catch {
            // No swap accounting: no swap to escape to either.
          }
          host = await startHost(dir);
          const idle = await jobProcessAtLoad(host.pid);
          assert.ok(idle, 'the module starts a job process as it loads');
          group.write('cgroup.procs', idle);
          [answer] = await host.ask({op: 'photos', calls: [convertBig(output)]});
          const kills = group.v2 ? group.count('memory.events', 'oom_kill') : group.count('memory.oom_control', 'oom_kill');
          assert.ok(kills >= 1, `the kernel killed nothing for memory: ${JSON.stringify(answer)}`);
        } else {
          if (!shim) return t.skip('no C compiler to build the crash shim');
          const mark = file('killed-mark');
          host = await startHost(dir, {LD_PRELOAD: shim, CRASH_ROOTS: folder, CRASH_MARK: mark, CRASH_ONCE: '1',
                                       CRASH_AT: ['dioptra_lathe_job', 'create', '1', `^${literal(folder)}/`].join('\t')});
          const asked = host.ask({op: 'photos', calls: [convertBig(output)]});
          // The shim's line, whole: a pid read before it is written would be
          // no pid (and 0 would name this process's group).
          const stopped = () => (fs.existsSync(mark) ? fs.readFileSync(mark, 'utf8') : '');
          for (let i = 0; i < 3000 && !stopped().includes('\n'); ++i) await sleep(10);
          const pid = Number(stopped().split('\t')[0]);
          assert.ok(Number.isInteger(pid) && pid > 1, `the shim never stopped the job process: ${stopped()}`);
          process.kill(pid, 'SIGKILL');
          [answer] = await asked;
        }
        assert.ok(answer && !answer.success, JSON.stringify(answer));
        assert.match(answer.error_detail, c.cause);
        assert.ok(!fs.existsSync(output), 'the killed call left its output');
        // The next call, in a new process outside the limit.
        const again = path.join(folder, 'again.jpg');
        const [next] = await host.ask({op: 'photos', calls: [convertBig(again)]});
        assert.ok(next && next.success, `${JSON.stringify(next)}\n${host.log()}`);
        assert.ok(converted(again));
        const ended = await host.end();
        assert.deepEqual([ended.status, ended.signal], [0, null], ended.log);
        t.diagnostic(JSON.stringify({answer: answer.error_detail, ms: answer.ms}));
      });
    }
  });
  // Short of memory, the kernel kills the process with the highest score,
  // which each job process raises above its host's as it starts (up to the
  // kernel's highest, 1000): a host at its default, and one already high.
  await t.test('a job process goes before its host when memory runs out', async (t) => {
    const score = (pid) => Number(fs.readFileSync(`/proc/${pid}/oom_score_adj`, 'utf8'));
    const rows = [];
    for (const hostScore of [null, 900]) {
      const host = await startHost(dir, {}, (pid) => {
        if (hostScore !== null) fs.writeFileSync(`/proc/${pid}/oom_score_adj`, String(hostScore));
      });
      const job = await jobProcessAtLoad(host.pid);
      assert.ok(job, 'the module starts a job process as it loads');
      const hostNow = score(host.pid);
      if (hostScore !== null) assert.equal(hostNow, hostScore);
      // Found as it began: it raises its score first thing in its main.
      let jobNow = score(job);
      for (let i = 0; i < 1000 && jobNow <= hostNow; ++i) {
        await sleep(20);
        jobNow = score(job);
      }
      assert.ok(jobNow > hostNow, `the job process's oom_score_adj ${jobNow}, its host's ${hostNow}`);
      assert.ok(jobNow <= 1000);
      assert.equal(score(host.pid), hostNow, 'the host\'s own score changed');
      const ended = await host.end();
      assert.deepEqual([ended.status, ended.signal], [0, null], ended.log);
      rows.push({host: hostNow, job: jobNow});
    }
    t.diagnostic(JSON.stringify(rows));
  });

  // A memory cgroup around the host and all it starts, which a conversion
  // alone fits (its peak there and 24 MiB more), and a third into the
  // conversion 8 calls at once, each converting a big photo. The host holds
  // 256 MiB of its own, as an app does, more than any job process. Short
  // calls wait while the conversion's memory is taken, and where the memory
  // still runs out the kernel takes a job process, not the host: the host
  // lives and answers every call, a success with its file or a failure
  // naming memory; the conversion COMPLETED with its file or FAILED naming
  // memory; and no hidden partial stays after the next start.
  await t.test('a conversion and a burst of photo calls in a memory cgroup around the host', async (t) => {
    if (process.getuid() !== 0) return t.skip('needs root to make a cgroup');
    const measured = cgroup(t, 'memory', 'alone');
    if (!measured) return t.skip('no memory cgroup can be made here');
    const peakFile = measured.v2 ? 'memory.peak' : 'memory.max_usage_in_bytes';
    if (!fs.existsSync(path.join(measured.dir, peakFile))) return t.skip(`this kernel has no ${peakFile}`);
    const wide = clipWriter(file)('wide.mp4', ['-f', 'lavfi', '-i', 'testsrc=duration=4:size=1920x960:rate=25',
                                              ...clipParts.x264]);
    const folder = file('squeezed');
    fs.mkdirSync(folder);
    const home = fs.mkdtempSync(path.join(dir, 'home-squeezed-'));
    const conversion = (output) => ({kind: 'transcode', request: sbsToTopBottomRequest(wide, output, 1920)});
    // Alone: what the host, its job processes and the conversion take.
    const alone = await startHost(dir, {HOME: home, BALLAST_MB: 256}, (pid) => measured.write('cgroup.procs', pid));
    const [first] = await alone.ask({op: 'jobs', jobs: [conversion(path.join(folder, 'alone.mp4'))]});
    assert.equal(first.job_status, 'STATUS_COMPLETED', JSON.stringify(first));
    assert.deepEqual(Object.values(await alone.end()).slice(0, 2), [0, null]);
    const peak = Number(measured.read(peakFile));
    const limit = peak + 24 * 2 ** 20;

    const group = cgroup(t, 'memory', 'squeezed');
    group.write(measured.v2 ? 'memory.max' : 'memory.limit_in_bytes', limit);
    try {
      group.write(group.v2 ? 'memory.swap.max' : 'memory.memsw.limit_in_bytes', group.v2 ? 0 : limit);
    } catch {
      // No swap accounting: no swap to escape to either.
    }
    const host = await startHost(dir, {HOME: home, BALLAST_MB: 256}, (pid) => group.write('cgroup.procs', pid));
    const outputs = Array.from({length: 8}, (_, i) => path.join(folder, `photo-${i}.jpg`));
    const video = path.join(folder, 'squeezed.mp4');
    const all = await host.ask({op: 'all', calls: outputs.map(convertBig), jobs: [conversion(video)], callsAtProgress: 0.3});
    assert.ok(all, `the host died: ${host.log()}`);
    const ended = await host.end();
    assert.deepEqual([ended.status, ended.signal], [0, null], `the host did not live: ${ended.log}`);
    const kills = group.v2 ? group.count('memory.events', 'oom_kill') : group.count('memory.oom_control', 'oom_kill');
    const [job] = all.jobs;
    // The route: the burst came while the conversion ran.
    assert.ok(all.callsAt < 1, `the conversion ended before the burst: ${JSON.stringify(job)}`);
    if (job.job_status === 'STATUS_COMPLETED') {
      assert.equal(probeVideo(video)?.width, 1920, 'COMPLETED without its video');
    } else {
      assert.equal(job.job_status, 'STATUS_FAILED', JSON.stringify(job));
      assert.match(job.status.error_detail, /memory/, JSON.stringify(job));
    }
    all.photos.forEach((answer, i) => {
      if (answer.success) {
        assert.ok(converted(outputs[i]), `call ${i} answered success without its file`);
      } else {
        assert.match(answer.error_detail, /memory/, `call ${i}: ${JSON.stringify(answer)}`);
        assert.ok(!fs.existsSync(outputs[i]), `the failed call ${i} left its output`);
      }
    });
    // The next start settles whatever a killed job process left.
    const hidden = () => fs.readdirSync(folder).filter((n) => n.startsWith('.'));
    const next = await startHost(dir, {HOME: home});
    for (let i = 0; i < 500 && hidden().length > 0; ++i) await sleep(20);
    assert.deepEqual(hidden(), [], 'a hidden partial stayed after the next start');
    assert.deepEqual(Object.values(await next.end()).slice(0, 2), [0, null]);
    t.diagnostic(JSON.stringify({limit, peak, oom_kills: kills,
                                 calls_at: all.callsAt, conversion: `${job.job_status} ${job.status?.error_detail ?? ''} (${job.ms} ms)`,
                                 photos: all.photos.map((a) => (a.success ? `ok ${a.ms} ms` : `${a.error_detail} (${a.ms} ms)`))}));
  });
  // The host holding 256 MiB of its own in a cgroup whose limit is what the
  // host and its idle job process take and a few MiB more, then a big
  // photo's conversion, which needs far more: the call answers naming
  // memory (refused at once, refused memory in its process, or its process
  // killed for it), leaving nothing beside its output, and the host lives
  // to end as it should, whatever the margin.
  await t.test('memory that runs out in a cgroup around the host', async (t) => {
    if (process.getuid() !== 0) return t.skip('needs root to make a cgroup');
    convertBig(file('unused.jpg'));
    const rows = [];
    for (const margin of [4, 12, 20, 32, 64]) {
      const group = cgroup(t, 'memory', `out-${margin}`);
      if (!group) return t.skip('no memory cgroup can be made here');
      const folder = file(`out-of-memory-${margin}`);
      fs.mkdirSync(folder);
      const host = await startHost(dir, {BALLAST_MB: 256}, (pid) => group.write('cgroup.procs', pid));
      assert.ok(await jobProcessAtLoad(host.pid), 'the module starts a job process as it loads');
      await sleep(500);
      const limit = Number(group.read(group.v2 ? 'memory.current' : 'memory.usage_in_bytes')) + margin * 2 ** 20;
      group.write(group.v2 ? 'memory.max' : 'memory.limit_in_bytes', limit);
      try {
        group.write(group.v2 ? 'memory.swap.max' : 'memory.memsw.limit_in_bytes', group.v2 ? 0 : limit);
      } catch {
        // No swap accounting: no swap to escape to either.
      }
      const output = path.join(folder, 'out.jpg');
      const [answer] = (await host.ask({op: 'photos', calls: [convertBig(output)]})) || [];
      assert.ok(answer, `the host died with ${margin} MiB to spare: ${host.log()}`);
      const kills = group.v2 ? group.count('memory.events', 'oom_kill') : group.count('memory.oom_control', 'oom_kill');
      if (answer.success) {
        assert.ok(converted(output), `success without its output with ${margin} MiB to spare`);
      } else {
        assert.match(answer.error_detail, /memory/, `with ${margin} MiB to spare`);
        assert.deepEqual(fs.readdirSync(folder), [], 'the failed call left files');
      }
      const ended = await host.end();
      assert.deepEqual([ended.status, ended.signal], [0, null], ended.log);
      rows.push({margin, limit, oom_kills: kills, answer: answer.success ? 'ok' : `${answer.error_code} ${answer.error_detail}`});
    }
    t.diagnostic(JSON.stringify(rows));
  });
});
