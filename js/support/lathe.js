'use strict';
// Shared by the Node tests: where the built module and the .proto files are,
// and protobufjs types to build requests and read responses.
const path = require('node:path');
const protobuf = require('protobufjs');

const repoDir = process.env.LATHE_SOURCE_DIR || path.join(__dirname, '..', '..');
const binaryDir = path.resolve(process.env.LATHE_BINARY_DIR || path.join(repoDir, 'build'));
const srcDir = path.join(repoDir, 'src');
const modulePath = path.join(binaryDir, 'dioptra_editor.node');
// The test tool that gives a clip a camera-motion track.
const addCammTrackTool = process.env.LATHE_ADD_CAMM_TRACK ||
    path.join(binaryDir, 'src', 'vr', 'pelton', 'editor', 'add_camm_track');

let root = null;
function protos() {
  if (root) return root;
  root = new protobuf.Root();
  root.resolvePath = (origin, target) => (path.isAbsolute(target) ? target : path.join(srcDir, target));
  root.loadSync(['vr/pelton/editor/proto/editor.proto', 'vr/pelton/editor/proto/config.proto',
                'vr/pelton/editor/tallowin/usage_log.proto'],
                {keepCase: true});
  root.resolveAll();
  return root;
}

function type(name) {
  return protos().lookupType(name.includes('.') ? name : `vr_pelton.lathe.${name}`);
}

function encode(name, fields = {}) {
  const t = type(name);
  return t.encode(t.fromObject(fields)).finish();
}

function decode(name, bytes) {
  return type(name).toObject(type(name).decode(bytes),
                             {longs: Number, enums: String, defaults: true});
}

// The eighteen functions, how each answers, and its request and response.
const FUNCTIONS = [
  ['getApplicationInfo', 'GetApplicationInfo', 'pool'],
  ['getVideoInfo', 'GetVideoInfo', 'callback-only'],
  ['getFramePreview', 'GetFramePreview', 'preview'],
  ['getUiConfig', 'GetUiConfig', 'sync'],
  ['setUiConfig', 'SetUiConfig', 'sync'],
  ['getJobStatus', 'GetJobStatus', 'sync'],
  ['getAllJobStatuses', 'GetAllJobStatuses', 'sync'],
  ['cancelJob', 'CancelJob', 'sync'],
  ['cancelAllJobs', 'CancelAllJobs', 'sync'],
  ['pauseJobs', 'PauseJobs', 'sync'],
  ['clearFinishedJobs', 'ClearFinishedJobs', 'sync'],
  ['addInjectMetadataJob', 'AddInjectMetadataJob', 'sync'],
  ['addTranscodeJob', 'AddTranscodeJob', 'sync'],
  ['splitStereoPhoto', 'SplitStereoPhoto', 'pool'],
  ['mergeStereoPhoto', 'MergeStereoPhoto', 'pool'],
  ['convertStereoPhoto', 'ConvertStereoPhoto', 'pool'],
  ['getPhotoInfo', 'GetPhotoInfo', 'pool'],
  ['getStitchCalibration', 'GetStitchCalibration', 'pool'],
].map(([js, method, kind]) => ({js, method, kind,
                                request: `${method}Request`, response: `${method}Response`}));

// Loads the module with a fresh temporary home folder and no usage or version
// service, so nothing leaves the machine; the folder is removed after the
// file's tests. Returns the module, the folder, and file(name) inside it.
function loadInTempHome(test, prefix) {
  const fs = require('node:fs');
  const os = require('node:os');
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), prefix));
  process.env.HOME = dir;
  delete process.env.XDG_CONFIG_HOME;
  delete process.env.DIOPTRA_LATHE_USAGE_LOG_SERVER;
  delete process.env.DIOPTRA_LATHE_VERSION_SERVER;
  const mod = require(modulePath);
  test.after(() => fs.rmSync(dir, {recursive: true, force: true}));
  return {mod, dir, file: (name) => path.join(dir, name)};
}

// A command's standard output; its standard error is dropped.
const run = (cmd, args) => require('node:child_process').execFileSync(
    cmd, args, {encoding: 'utf8', stdio: ['ignore', 'pipe', 'ignore']});

// Each eye of a stitched stereo equirect file against its oracle, measured by
// numpy (support/stitch_compare.py describes the request and the answer).
const compareStitchedEyes = (request) => JSON.parse(require('node:child_process').execFileSync(
    '/usr/bin/python3', [path.join(__dirname, 'stitch_compare.py')],
    {input: JSON.stringify(request), encoding: 'utf8', stdio: ['pipe', 'pipe', 'pipe']}));

// addTranscodeJob's request for the conversion users run most: a side-by-side
// pair of 180-degree eyes to a size x size top-bottom pair of full
// panoramas, H.264 at the standard quality profile (CRF 23).
const sbsToTopBottomRequest = (input, output, size) => ({
  input_video_paths: [input], output_video_path: output, user_flow: 'USER_FLOW_VIDEO_CONVERT',
  frame_processor_options: {processor_type: 'TYPE_DIOPTRA', dioptra_frame_processor_options: {
    projection_parameters: {equirect_fov: {fov_x: 180, fov_y: 180}, stereo_mode: 'STEREO_MODE_LEFT_RIGHT'},
    output_width: size, output_height: size, output_stereo_mode: 'STEREO_MODE_TOP_BOTTOM',
    output_projection_type: 'PROJECTION_TYPE_EQUIRECT', crop_mode: 'CROP_MODE_360'}},
  encoder_options: {video_encoder_codec: 'VIDEO_CODEC_ID_H264', video_quality_profile: 'CODEC_QUALITY_PROFILE_STANDARD'}});

// addTranscodeJob's request for the largest frames the editor encodes: a
// scale to size x size, DNxHR HQ in .mov.
const dnxhrScaleRequest = (input, output, size) => ({
  input_video_paths: [input], output_video_path: output, user_flow: 'USER_FLOW_VIDEO_CONVERT',
  frame_processor_options: {processor_type: 'TYPE_SCALE', scale_frame_processor_options: {output_width: size, output_height: size}},
  encoder_options: {video_encoder_codec: 'VIDEO_CODEC_ID_DNXHR', video_quality_profile: 'CODEC_QUALITY_PROFILE_HIGH'}});

// Runs addTranscodeJob's `request` to its end in a Node process of its own,
// with a copy of the module alone in `dir`/alone, without the job and codec
// processes beside it: the engine then converts, decodes and encodes in its
// own process, as it does where those cannot start. The job's last status.
function transcodeAlone(dir, request) {
  const copy = conversionRoads(dir)[1].module;
  const script = `
    const {encode, decode} = require(${JSON.stringify(__filename)});
    const mod = require(${JSON.stringify(copy)});
    const answer = decode('AddTranscodeJobResponse', mod.addTranscodeJob(encode('AddTranscodeJobRequest',
        ${JSON.stringify(request)})));
    const poll = () => {
      const s = decode('GetJobStatusResponse', mod.getJobStatus(encode('GetJobStatusRequest',
          {job_id: answer.job_status.job_id}))).job_status;
      if (s.job_status === 'STATUS_QUEUED' || s.job_status === 'STATUS_PROCESSING') return setTimeout(poll, 5);
      console.log(JSON.stringify(s));
      process.exit(0);
    };
    poll();`;
  const child = require('node:child_process').spawnSync(
      process.execPath, ['-e', script], {encoding: 'utf8', env: {...process.env, HOME: dir}, stdio: ['ignore', 'pipe', 'pipe']});
  if (child.status !== 0) throw new Error(`the host converting alone failed: ${child.stderr}`);
  // The engine's log (its standard error) says where the conversion ran.
  return {...JSON.parse(child.stdout.trim().split('\n').pop()), log: child.stderr};
}

// The stored form of one calibrated camera (a vision.sfm.ViewProto): an
// equidistant fisheye of `focal` pixels per radian on size x size images,
// whose world-to-camera rotation turns it by `yaw` degrees (positive:
// looking right), as ffmpeg's v360 renders a fisheye.
function fisheyeView(index, yaw, size, focal) {
  return {
    name: `view-${index}`, id: index, is_estimated: true,
    metadata: {image_size_x: size, image_size_y: size, projection_type: 'FISHEYE'},
    camera: {
      position: [index === 0 ? -0.0325 : 0.0325, 0, 0], orientation: [0, -yaw * Math.PI / 180, 0],
      focal_length: focal, pixel_aspect_ratio: 1,
      // Where v360 puts the lens axis, counted from the centre of the top-left
      // pixel (of the candidates half a pixel apart this one agrees best).
      principal_point: [size / 2, size / 2], radial_distortion: [0, 0, 0], skew: 0,
      size_x: size, size_y: size, projection_type: 'FISHEYE',
    },
  };
}

// The boxes of an MP4 file between two offsets (the whole file by default):
// type, offset `at`, size, header length and where the payload starts. Stops
// at the first box whose size does not fit, so damaged files walk safely.
function mp4Boxes(bytes, from = 0, to = bytes.length) {
  const out = [];
  for (let at = from; at + 8 <= to;) {
    let size = bytes.readUInt32BE(at);
    let header = 8;
    if (size === 1) {
      size = Number(bytes.readBigUInt64BE(at + 8));
      header = 16;
    } else if (size === 0) {
      size = to - at;
    }
    if (size < header || at + size > to) break;
    out.push({type: bytes.toString('latin1', at + 4, at + 8), at, size, header, payload: at + header});
    at += size;
  }
  return out;
}

// What the tests of camera files share: ffmpeg writing a clip into the
// test's folder (answering its path) and the pieces their clips are made of.
function clipWriter(file) {
  return (name, args) => {
    run('ffmpeg', ['-nostdin', '-v', 'error', '-y', ...args, file(name)]);
    return file(name);
  };
}
const clipParts = {
  x264: ['-c:v', 'libx264', '-preset', 'ultrafast', '-pix_fmt', 'yuv420p'],
  // Ten frames of 320x160 at 25 per second, and a tone of the same length.
  picture: ['-f', 'lavfi', '-i', 'testsrc=duration=0.4:size=320x160:rate=25'],
  tone: ['-f', 'lavfi', '-i', 'sine=duration=0.4'],
  // The two processors such clips go through: a scale to 160x160, and a
  // reprojection of a mono 180-degree picture into a 256x128 panorama.
  scale: {processor_type: 'TYPE_SCALE', scale_frame_processor_options: {output_width: 160, output_height: 160}},
  reproject: {processor_type: 'TYPE_DIOPTRA', dioptra_frame_processor_options: {
    output_width: 256, output_height: 128, output_stereo_mode: 'STEREO_MODE_MONO',
    output_projection_type: 'PROJECTION_TYPE_EQUIRECT', crop_mode: 'CROP_MODE_360',
    projection_parameters: {equirect_fov: {fov_x: 180, fov_y: 180}, stereo_mode: 'STEREO_MODE_MONO'}}},
};

// A module's jobs as the tests follow them: a job's status, a job polled to
// its end, and an injection of a side-by-side 180-degree layout.
function jobsOf(mod) {
  const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));
  const status = (id) => decode('GetJobStatusResponse',
                                mod.getJobStatus(encode('GetJobStatusRequest', {job_id: id}))).job_status;
  async function finish(id) {
    for (;;) {
      const s = status(id);
      if (s.job_status !== 'STATUS_QUEUED' && s.job_status !== 'STATUS_PROCESSING') return s;
      await sleep(5);
    }
  }
  async function inject(input, output) {
    const answer = decode('AddInjectMetadataJobResponse', mod.addInjectMetadataJob(encode('AddInjectMetadataJobRequest', {
      input_video_path: input, output_video_path: output,
      projection_parameters: {equirect_fov: {fov_x: 180, fov_y: 180}, stereo_mode: 'STEREO_MODE_LEFT_RIGHT'}})));
    require('node:assert/strict').ok(answer.status.success, answer.status.error_detail);
    return finish(answer.job_status.job_id);
  }
  // Queues addTranscodeJob's `request` (refused requests fail the test) and
  // waits for its end: the job's last status.
  async function transcode(request) {
    const answer = decode('AddTranscodeJobResponse', mod.addTranscodeJob(encode('AddTranscodeJobRequest', request)));
    require('node:assert/strict').ok(answer.status.success, answer.status.error_detail);
    return finish(answer.job_status.job_id);
  }
  // transcode, measuring the peak resident memory in kB (the kernel's
  // high-water mark, VmHWM) of the job process that ran it. The mark only
  // grows, so its last reading before the process exits is the peak. The
  // conversion's process is the one that leaves with it: the one started at
  // the load serves the first conversion, and one idle after short calls
  // stays.
  async function transcodeMeasured(request) {
    let job = null;
    transcode(request).then((s) => { job = s; });
    const peaks = new Map();
    const gone = new Set();
    let endedAt = null;
    for (;;) {
      const ended = job !== null;
      for (const p of jobProcesses()) if (!peaks.has(p)) peaks.set(p, 0);
      for (const [p, peak] of peaks) {
        const kb = gone.has(p) ? null : peakKb(p);
        if (kb === null) {
          gone.add(p);
        } else {
          peaks.set(p, Math.max(peak, kb));
        }
      }
      if (ended) {
        endedAt ??= Date.now();
        // Collected within moments of the job's end.
        if (gone.size > 0 || Date.now() - endedAt > 10000) break;
      }
      await sleep(peaks.size === 0 ? 2 : 20);
    }
    require('node:assert/strict').equal(gone.size, 1, `the job ran in a job process that left with it: ${JSON.stringify(job)}`);
    return {job, peak: peaks.get([...gone][0])};
  }
  return {status, finish, inject, transcode, transcodeMeasured};
}

// The job processes this process started, running now (the kernel keeps
// 15 characters of a command's name): those whose one argument is this
// process's id. The same program sweeping or settling leftovers ("--sweep",
// "--settle=…") is not one, nor one that ended and is not yet collected (ps
// shows it as "[dioptra_lathe_j] <defunct>", as a sweep can be while a
// loaded host's call runs).
const jobProcesses = () => run('ps', ['-o', 'pid=,comm=,args=', '--ppid', String(process.pid)])
    .split('\n').map((l) => l.trim().split(/\s+/))
    .filter(([, comm, , argument]) => comm === 'dioptra_lathe_j' && argument === String(process.pid))
    .map(([pid]) => Number(pid));

// The job process the module starts as it loads, for short calls (as a set
// of pids): waited for, up to `ms`, since the load returns before it runs
// the job program (until then `ps` shows it by the host's name); empty
// where none comes.
function processesAtLoad(ms = 30000) {
  const pause = new Int32Array(new SharedArrayBuffer(4));
  for (const start = Date.now(); Date.now() - start < ms; Atomics.wait(pause, 0, 0, 20)) {
    const pids = jobProcesses();
    if (pids.length > 0) return new Set(pids);
  }
  return new Set();
}

// A process's peak resident memory (VmHWM) in kB; null once it has exited
// (or is a zombie).
function peakKb(pid) {
  try {
    const m = /^VmHWM:\s+(\d+) kB$/m.exec(require('node:fs').readFileSync(`/proc/${pid}/status`, 'utf8'));
    return m ? Number(m[1]) : null;
  } catch {
    return null;
  }
}

// Luma PSNR of two videos (of their pictures, pair by pair) as ffmpeg's psnr
// filter measures it: both brought to one pixel format and range, each read
// as ffmpeg shows it (turned by its display matrix).
function psnrY(a, b) {
  const r = require('node:child_process').spawnSync(
      'ffmpeg', ['-nostdin', '-i', a, '-i', b, '-lavfi', '[0][1]psnr', '-f', 'null', '-'], {encoding: 'utf8'});
  const m = r.stderr.match(/PSNR y:([0-9.]+|inf)/);
  if (!m) throw new Error(`ffmpeg measured no PSNR: ${r.stderr}`);
  return m[1] === 'inf' ? Infinity : Number(m[1]);
}

// The two ways a conversion runs: the module with its job process beside it,
// and a copy of the module alone in `dir`/alone, where that process cannot
// start and the engine converts in its own (its log then matches FALLBACK).
function conversionRoads(dir) {
  const fs = require('node:fs');
  const alone = path.join(dir, 'alone');
  fs.mkdirSync(alone, {recursive: true});
  fs.chmodSync(alone, 0o755);
  const copy = path.join(alone, 'dioptra_editor.node');
  if (!fs.existsSync(copy)) fs.copyFileSync(modulePath, copy);
  return [
    {name: 'job process', module: modulePath, fallback: false},
    {name: 'engine process', module: copy, fallback: true},
  ];
}
const FALLBACK = /the conversion runs in the engine's own process/;

// How long a host of support/user_files_child.js waits for a step (a
// conversion: since its last progress) before it gives up on it: past the
// engine's own minute, after which it answers a job process that made no
// progress, so that a loaded machine's slow start is never taken for a
// hang.
const STEP_MS = 90000;

// Runs `steps` (support/user_files_child.js) on `road`'s module in a new
// host with a home of its own in `dir` (as `uid`, with `env` added, under
// `wrap`, a command and its arguments; `timeoutMs`, each step's time,
// STEP_MS when not given): the steps' answers, the host's log, its home,
// how it ended. A host still running once each step could have used its
// time, and two minutes more, is killed.
function userFilesHost(dir, road, steps, {uid, env = {}, wrap = [], timeoutMs = STEP_MS} = {}) {
  const fs = require('node:fs');
  const home = fs.mkdtempSync(path.join(dir, 'home-'));
  // The host's user's own, as a home is: the engine keeps its records only
  // in a cache folder no other user can change.
  fs.chmodSync(home, 0o755);
  if (uid !== undefined) fs.chownSync(home, uid, uid);
  const args = [path.join(__dirname, 'user_files_child.js'),
                JSON.stringify({module: road.module, steps, timeout_ms: timeoutMs})];
  const [command, ...rest] = [...wrap, process.execPath, ...args];
  const child = require('node:child_process').spawnSync(
      command, rest, {encoding: 'utf8', env: {...process.env, HOME: home, ...env}, uid, gid: uid,
                      stdio: ['ignore', 'pipe', 'pipe'], timeout: steps.length * timeoutMs + 120000});
  const answers = child.stdout.trim().split('\n').filter((l) => l).map((l) => JSON.parse(l));
  return {answers, log: child.stderr, home, signal: child.signal, status: child.status};
}

// `userFilesHost` in the background, with `home` and `env` added to this
// process's environment, as `uid` (and its group), under `wrap`; `timeoutMs`
// for each job where the default does not do. The child, a promise of its
// answers and log once it ends, and its log so far.
function startHost(road, home, steps, {env = {}, wrap = [], uid, timeoutMs} = {}) {
  const [command, ...args] = [...wrap, process.execPath, path.join(__dirname, 'user_files_child.js'),
                              JSON.stringify({module: road.module, steps, timeout_ms: timeoutMs})];
  const child = require('node:child_process').spawn(
      command, args, {env: {...process.env, ...env, HOME: home}, uid, gid: uid, stdio: ['ignore', 'pipe', 'pipe']});
  let out = '';
  let log = '';
  child.stdout.on('data', (d) => { out += d; });
  child.stderr.on('data', (d) => { log += d; });
  const ended = new Promise((resolve) => child.on('close', (status, signal) => resolve({
    answers: out.trim().split('\n').filter((l) => l).map((l) => JSON.parse(l)), log, status, signal})));
  return {child, ended, log: () => log};
}

// Waits until `p` exists. With `host` (startHost's), for as long as that
// host runs (a loaded machine may take minutes to reach a step; the host's
// own steps time out where it makes no progress), and throws naming `what`
// with its log once it ended first; else throws after `ms`.
async function waitForFile(p, what, {host, ms = 60000} = {}) {
  const fs = require('node:fs');
  let ended = null;
  if (host) host.ended.then((e) => { ended = e; });
  for (const start = Date.now(); !fs.existsSync(p); await new Promise((resolve) => setTimeout(resolve, 10))) {
    if (ended && !fs.existsSync(p)) {
      throw new Error(`${what}: ${p} never came; the host ended first (${ended.status} ${ended.signal}): ${ended.log}`);
    }
    if (!host && Date.now() - start > ms) throw new Error(`${what}: ${p} never came`);
  }
}

// A host with `home` (and `env`, under `wrap`, as startHost) that loads the
// module (its sweep runs then) and calls nothing; waits up to `ms` for
// `gone` (a path, or several) to go. Whether it went, and the host's log.
function loadOnly(road, home, gone, {env = {}, wrap = [], ms = 20000} = {}) {
  const script = `require(${JSON.stringify(road.module)});
    const fs = require('node:fs');
    const start = Date.now();
    const poll = () => {
      if (${JSON.stringify([gone].flat())}.every((p) => !fs.existsSync(p))) {
        console.log('gone');
        setTimeout(() => process.exit(0), 300);
        return;
      }
      if (Date.now() - start > ${ms}) { console.log('stayed'); process.exit(0); }
      setTimeout(poll, 10);
    };
    poll();`;
  const [command, ...args] = [...wrap, process.execPath, '-e', script];
  // A host that has not exited two minutes after its wait is stuck: killed,
  // it fails the test with its log instead of holding it.
  const r = require('node:child_process').spawnSync(
      command, args, {encoding: 'utf8', env: {...process.env, ...env, HOME: home}, timeout: ms + 120000,
                      killSignal: 'SIGKILL'});
  if (r.status !== 0) throw new Error(`the host ended ${r.status} ${r.signal}: ${r.stderr}`);
  return {gone: r.stdout.trim() === 'gone', log: r.stderr};
}

// How FUSE is reached here (the headers and the device): null, or why not.
function fuseUnavailable() {
  const fs = require('node:fs');
  const {spawnSync} = require('node:child_process');
  if (spawnSync('pkg-config', ['--exists', 'fuse3']).status !== 0) return 'the fuse3 headers are not installed (libfuse3-dev)';
  if (!fs.existsSync('/dev/fuse')) return 'there is no /dev/fuse';
  return null;
}

// Whether a file system is mounted at `at` now.
const mountedAt = (at) => require('node:fs').readFileSync('/proc/self/mountinfo', 'utf8').split('\n')
    .some((line) => line.split(' ')[4] === at);

// A share of the test's own in `dir` (support/stall_fs.c, built there once):
// `name`-backing seen at `name`, which stalls as the file `control`
// (`name`-stalls) says: its closes while it exists, every call while it
// holds "all". The kernel waits for such a call whatever signal the caller
// gets, SIGKILL included. Mounted for `body`; skips `t` where FUSE cannot be
// built or mounted. Unmounted after.
async function withStallingShare(t, dir, name, body) {
  const fs = require('node:fs');
  const {spawn, spawnSync} = require('node:child_process');
  const why = fuseUnavailable();
  if (why) return t.skip(why);
  const program = path.join(dir, 'stall_fs');
  if (!fs.existsSync(program)) {
    const cc = spawnSync('sh', ['-c', `cc -O1 -o '${program}' '${path.join(__dirname, 'stall_fs.c')}' $(pkg-config --cflags --libs fuse3)`],
                         {encoding: 'utf8'});
    if (cc.status !== 0) return t.skip(`stall_fs does not build here: ${cc.stderr}`);
  }
  const backing = path.join(dir, `${name}-backing`);
  const mountpoint = path.join(dir, name);
  for (const folder of [backing, mountpoint]) {
    fs.mkdirSync(folder, {recursive: true});
    fs.chmodSync(folder, 0o755);
  }
  const control = path.join(dir, `${name}-stalls`);
  const daemon = spawn(program, [backing, control, mountpoint, '-f'], {stdio: 'ignore'});
  const exited = new Promise((resolve) => daemon.on('exit', resolve));
  try {
    for (let i = 0; i < 100 && !mountedAt(mountpoint); i++) await new Promise((resolve) => setTimeout(resolve, 50));
    if (!mountedAt(mountpoint)) return t.skip('this machine refuses the FUSE mount');
    fs.chmodSync(mountpoint, 0o755);
    await body({mountpoint, backing, control});
  } finally {
    fs.rmSync(control, {force: true});
    spawnSync('umount', [mountpoint]);
    if (mountedAt(mountpoint)) spawnSync('umount', ['-l', mountpoint]);
    daemon.kill('SIGKILL');
    await exited;
  }
}

// A stereo photo as exiftool writes one (a 640x320 left eye, the right eye
// in its XMP, a 1280x640 panorama), made once at file('stereo.jpg').
let stereoPhotoMade = null;
function stereoPhoto(file) {
  if (stereoPhotoMade) return stereoPhotoMade;
  const fs = require('node:fs');
  const jpeg = (name, source) => {
    run('ffmpeg', ['-nostdin', '-v', 'error', '-y', '-f', 'lavfi', '-i', `${source}=size=640x320`,
                   '-frames:v', '1', '-q:v', '2', file(name)]);
    return file(name);
  };
  const made = jpeg('stereo.jpg', 'testsrc');
  const gpano = {FullPanoWidthPixels: 1280, FullPanoHeightPixels: 640, CroppedAreaLeftPixels: 320,
                 CroppedAreaTopPixels: 160, CroppedAreaImageWidthPixels: 640, CroppedAreaImageHeightPixels: 320};
  run('exiftool', ['-q', '-overwrite_original', ...Object.entries(gpano).map(([k, v]) => `-XMP-GPano:${k}=${v}`),
                   '-XMP-GPano:ProjectionType=equirectangular', '-XMP-GImage:ImageMimeType=image/jpeg',
                   `-XMP-GImage:ImageData<=${jpeg('right_src.jpg', 'testsrc2')}`, made]);
  fs.chmodSync(made, 0o644);
  stereoPhotoMade = made;
  return made;
}

// support/`name`.c built into `dir` once, for LD_PRELOAD; null without a C
// compiler.
function preloadShim(dir, name) {
  const fs = require('node:fs');
  const shim = path.join(dir, `${name}.so`);
  if (fs.existsSync(shim)) return shim;
  const built = require('node:child_process').spawnSync(
      'cc', ['-shared', '-fPIC', '-O1', '-o', shim, path.join(__dirname, `${name}.c`), '-ldl']);
  return built.error || built.status !== 0 ? null : shim;
}
// The file systems that refuse renames (support/rename_refuser.c says which).
const renameRefuser = (dir) => preloadShim(dir, 'rename_refuser');
// An SMB share's refusal to rename or remove a file open in the process
// (support/open_file_guard.c).
const openFileGuard = (dir) => preloadShim(dir, 'open_file_guard');
// A task limit met by one program's process from its nth thread on
// (support/thread_refuser.c).
const threadRefuser = (dir) => preloadShim(dir, 'thread_refuser');
// A file that crashes whatever process opens it, and a trace of which
// process opened which file (support/read_crash.c).
const readCrash = (dir) => preloadShim(dir, 'read_crash');
// Each thread's first allocation of libxml2's per-thread state refused
// (support/xml_state_refuser.c).
const xmlStateRefuser = (dir) => preloadShim(dir, 'xml_state_refuser');

// ffprobe's width, height and decoded frame count of the first video
// stream; null when ffprobe cannot read the file.
function probeVideo(p) {
  try {
    const [s] = JSON.parse(require('node:child_process').execFileSync(
        'ffprobe', ['-v', 'error', '-select_streams', 'v:0', '-count_frames',
                    '-show_entries', 'stream=width,height,nb_read_frames', '-of', 'json', p],
        {encoding: 'utf8', stdio: ['ignore', 'pipe', 'ignore']})).streams;
    return s ? {width: s.width, height: s.height, frames: Number(s.nb_read_frames)} : null;
  } catch (e) {
    return null;
  }
}

// Fills the file system of `folder` up to `room` bytes left free: the
// filler's path.
function fillDisk(folder, room) {
  const fs = require('node:fs');
  const filler = path.join(folder, 'filler');
  const fd = fs.openSync(filler, 'w');
  let written = 0;
  try {
    for (;;) written += fs.writeSync(fd, Buffer.alloc(4096, 1));
  } catch (e) {
    if (e.code !== 'ENOSPC') throw e;
  }
  fs.ftruncateSync(fd, Math.max(0, written - room));
  fs.closeSync(fd);
  return filler;
}

module.exports = {preloadShim, STEP_MS, fuseUnavailable, fillDisk, mountedAt, withStallingShare, startHost, waitForFile, loadOnly, addCammTrackTool, dnxhrScaleRequest, jobProcesses, processesAtLoad, peakKb, transcodeAlone, conversionRoads, FALLBACK, userFilesHost, renameRefuser, openFileGuard, threadRefuser, readCrash, xmlStateRefuser, probeVideo, stereoPhoto, mp4Boxes, sbsToTopBottomRequest, compareStitchedEyes, fisheyeView, modulePath, protos, type, encode, decode, FUNCTIONS, repoDir, binaryDir,
                  loadInTempHome, run, clipWriter, clipParts, jobsOf, psnrY};
