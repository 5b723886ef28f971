'use strict';
// What the crash tests share: a host stopped at a chosen call on a chosen
// file (support/crash_at.c) and then killed, the steps a job takes on the
// user's storage read from a traced run, a new host's start, and the
// judgement of what is left at the output's name, beside it and in the
// cache folder's records.
const assert = require('node:assert/strict');
const crypto = require('node:crypto');
const fs = require('node:fs');
const path = require('node:path');
const {spawn, spawnSync} = require('node:child_process');

const md5 = (p) => crypto.createHash('md5').update(fs.readFileSync(p)).digest('hex');
// `unref`: a wait that does not hold the test's process once all else is
// done.
const sleep = (ms, {unref = false} = {}) => new Promise((resolve) => {
  const timer = setTimeout(resolve, ms);
  if (unref) timer.unref();
});
const exists = (p) => {
  try {
    fs.lstatSync(p);
    return true;
  } catch {
    return false;
  }
};
const list = (folder) => (exists(folder) ? fs.readdirSync(folder).sort() : []);
const hidden = (folder) => list(folder).filter((n) => n.startsWith('.'));
// The records the engine keeps in the cache folder (a hidden one is still
// being written, or was cut before it counted).
const records = (cache) => list(cache).filter((n) => /record/.test(n) && !n.startsWith('.'));
// A record as the engine of the earlier release wrote it (no sum of its
// own): of `kind`, naming `recorded`, made by a process that has ended on
// this machine, knowing nothing of the file but its path, and of a
// finished copy's earlier file what `earlier` says.
function recordText(kind, recorded, {original = '', earlierSize = 'none', earlier = {}, rewrite = [0, 0, 0, 0, 0]} = {}) {
  const ended = spawnSync('true').pid;
  const read = (p) => fs.readFileSync(p, 'utf8').trim();
  const [at, size, sum, room, end] = rewrite;
  return ['DIOPTRA Lathe file record 5', `kind ${kind}`, `path ${recorded}`, `original ${original}`,
          'device 0', 'inode 0', 'stable 1', 'birth 0', 'size none', 'filesystem 0',
          `machine ${read('/etc/machine-id')}`, `host ${require('node:os').hostname()}`,
          `boot ${read('/proc/sys/kernel/random/boot_id')}`, `pid ${ended}`, 'start 1', 'earlier-device 0',
          `earlier-inode ${earlier.inode || 0}`, `earlier-size ${earlier.size ?? earlierSize}`,
          `earlier-mtime ${earlier.mtime || 0}`, 'earlier-alike none',
          `lease ${'0'.repeat(20)}`, `rewrite-at ${at}`, `rewrite-size ${size}`, `rewrite-sum ${sum}`,
          `rewrite-room ${room}`, `rewrite-end ${end}`, 'engine-pid 0', 'engine-start 0', 'end', ''].join('\n');
}

// FNV-1a (64 bits) of `text` but the lease's 20 digits, as a record of now
// keeps it of its own text: computed here on its own, not by the engine.
function sumOf(text) {
  const lease = text.indexOf('\nlease ') + 7;
  let sum = 14695981039346656037n;
  const bytes = Buffer.from(text);
  for (let i = 0; i < bytes.length; ++i) {
    if (i >= lease && i < lease + 20) continue;
    sum ^= BigInt(bytes[i]);
    sum = (sum * 1099511628211n) & 0xffffffffffffffffn;
  }
  return sum.toString(16).padStart(16, '0');
}
// The same record in the form of now: the proof of a rewritten file (none
// here), then the sum.
const summed = (text) => {
  const body = text.replace(/^DIOPTRA Lathe file record 5\n/, 'DIOPTRA Lathe file record 6\n').replace(/end\n$/, '') +
               'rewrite-proof none\n';
  return `${body}check ${sumOf(body)}\nend\n`;
};

// Whether `pid` still runs (not a zombie); one that ends while it is read
// has ended.
const running = (pid) => {
  try {
    return !/^\S+ \(.*\) Z/.test(fs.readFileSync(`/proc/${pid}/stat`, 'utf8'));
  } catch {
    return false;
  }
};

// Waits until `pid` has stopped, or ended: the shim writes its mark just
// before it stops itself, and a SIGCONT sent in between is lost, leaving the
// process stopped for good.
async function untilStopped(pid) {
  for (let i = 0; i < 2000; ++i) {
    let state;
    try {
      state = fs.readFileSync(`/proc/${pid}/stat`, 'utf8').replace(/^.*\) /s, '')[0];
    } catch {
      return;
    }
    if ('TtZX'.includes(state)) return;
    await sleep(5);
  }
}

// support/crash_at.c built into `dir` (readable by every user) once; null
// without a C compiler.
function crashShim(dir) {
  const shim = path.join(dir, 'crash_at.so');
  if (exists(shim)) return shim;
  const built = spawnSync('cc', ['-shared', '-fPIC', '-O1', '-o', shim, path.join(__dirname, 'crash_at.c'), '-ldl'],
                          {encoding: 'utf8'});
  return built.error || built.status !== 0 ? null : shim;
}

// An extended regular expression (POSIX and JavaScript read it alike)
// matching `text` alone.
const literal = (text) => text.replace(/[.*+?^${}()|[\]\\]/g, '\\$&');

// What a path in a traced call is, as a pattern that names it again in a
// later run with other random names: `where` gives the output, its folder
// and the cache folder of that run.
function pathPattern(p, where) {
  const {output, folder, cache} = where;
  const inFolder = (f, name) => p.startsWith(`${f}/`) && !p.slice(f.length + 1).includes('/') &&
      name.test(p.slice(f.length + 1));
  if (p === output) return literal(output);
  if (p === folder) return literal(folder);
  if (p === cache) return literal(cache);
  for (const [f, tag] of [[folder, folder], [cache, cache]]) {
    if (inFolder(f, /\.partial-/)) return `${literal(tag)}/\\.[^/]*\\.partial-[^/]*`;
    if (inFolder(f, /\.earlier-/)) return `${literal(tag)}/\\.[^/]*\\.earlier-[^/]*`;
  }
  if (inFolder(cache, /record/)) return `${literal(cache)}/[^/]*record[^/]*`;
  if (inFolder(cache, /^#\d+ \(deleted\)$/)) return `${literal(cache)}/#[0-9]+ \\(deleted\\)`;
  return literal(p);
}

// The steps of a traced run (support/crash_at.c's trace lines): every call
// that changes a file under the roots, the writes to each file but its
// first dropped, each as a stop a later run meets again: the program, the
// kind, which one of its kind on such a path within its process, and the
// path's pattern. `cut`: the first write to the output also cut in half.
function stepsOf(trace, where, {cut = false} = {}) {
  const events = fs.readFileSync(trace, 'utf8').split('\n').filter((l) => l).map((l) => {
    const [program, pid, kind, p] = l.split('\t');
    return {program, pid, kind, path: p, pattern: callPattern(p, where)};
  });
  const steps = [];
  const written = new Set();
  events.forEach((e, i) => {
    const nth = events.slice(0, i + 1).filter((o) => o.pid === e.pid && o.kind === e.kind &&
                                                     new RegExp(e.pattern).test(o.path)).length;
    if (e.kind === 'write') {
      if (written.has(`${e.pid} ${e.pattern}`)) return;
      written.add(`${e.pid} ${e.pattern}`);
    }
    const name = `${e.program}: ${e.kind} #${nth} ${e.path.split(' -> ').map((s) => path.basename(s)).join(' -> ')}`;
    steps.push({...e, nth, name});
    if (cut && e.kind === 'write' && e.path === where.output) {
      steps.push({...e, nth, half: true, name: `${name}, cut in half`});
    }
  });
  return steps;
}

// The pattern of a path in a traced call, both ends of a rename.
function callPattern(p, where) {
  return `^${p.split(' -> ').map((side) => pathPattern(side, where)).join(' -> ')}$`;
}

// `step` of a run in the folders of `from` (its output, folder, home and
// cache) as a run in those of `to` meets it.
function moveStep(step, from, to) {
  const move = (side) => {
    for (const key of ['folder', 'home']) {
      if (side === from[key] || side.startsWith(`${from[key]}/`)) return to[key] + side.slice(from[key].length);
    }
    return side;
  };
  const moved = step.path.split(' -> ').map(move).join(' -> ');
  return {...step, path: moved, pattern: callPattern(moved, to)};
}

// A host (support/user_files_child.js) running `steps` on `road`'s module
// with the shim loaded, in a process group of its own. `stopAt`: the step
// at which it stops. Resolves once it ended or stopped: its answers and
// log, or the process that stopped. `timeoutMs`: each step's time before
// the host gives up on it; `once`: only the first process to reach the
// step stops (CRASH_ONCE).
function shimmedHost(road, shim, {home, roots, trace, mark, stopAt, steps, uid, env = {}, wrap = [], timeoutMs = 60000,
                                  once = false}) {
  const preload = [shim, env.LD_PRELOAD].filter(Boolean).join(' ');
  const crashEnv = {CRASH_ROOTS: roots.join('\n'), CRASH_MARK: mark};
  if (trace) crashEnv.CRASH_TRACE = trace;
  if (once) crashEnv.CRASH_ONCE = '1';
  if (stopAt) {
    crashEnv.CRASH_AT = [stopAt.program, stopAt.kind, stopAt.nth, stopAt.pattern, ...(stopAt.half ? ['half'] : [])]
        .join('\t');
  }
  const [command, ...args] = [...wrap, process.execPath, path.join(__dirname, 'user_files_child.js'),
                              JSON.stringify({module: road.module, steps, timeout_ms: timeoutMs})];
  const child = spawn(command, args, {
    env: {...process.env, XDG_CACHE_HOME: '', ...env, HOME: home, LD_PRELOAD: preload, ...crashEnv},
    uid, gid: uid, detached: true, stdio: ['ignore', 'pipe', 'pipe']});
  let out = '';
  let log = '';
  child.stdout.on('data', (d) => { out += d; });
  child.stderr.on('data', (d) => { log += d; });
  const ended = new Promise((resolve) => child.on('close', (status, signal) => resolve({status, signal})));
  const parse = (text) => text.trim().split('\n').filter((l) => l).map((l) => JSON.parse(l));
  const result = (async () => {
    for (;;) {
      if (exists(mark) && fs.readFileSync(mark, 'utf8').endsWith('\n')) {
        const [pid] = fs.readFileSync(mark, 'utf8').split('\t');
        await untilStopped(Number(pid));
        return {stopped: Number(pid), mark, child, ended, log: () => log, answers: () => parse(out)};
      }
      const done = await Promise.race([ended, sleep(10)]);
      if (done) {
        return {...done, answers: parse(out), log};
      }
    }
  })();
  return result;
}

// The processes of this machine that loaded the shim with `mark`: the
// host, its job process and the sweeps they started (they inherit its
// environment), as the kernel numbers them here.
function processesOf(mark) {
  const want = `CRASH_MARK=${mark}`;
  return fs.readdirSync('/proc').filter((n) => /^\d+$/.test(n)).map(Number).filter((pid) => {
    try {
      return fs.readFileSync(`/proc/${pid}/environ`, 'utf8').split('\0').includes(want);
    } catch {
      return false;
    }
  });
}

// Every process the shim stopped for `mark` (one a line in it).
const stoppedAt = (mark) => (exists(mark) ? fs.readFileSync(mark, 'utf8') : '').split('\n')
    .filter((l) => l).map((l) => Number(l.split('\t')[0]));

// The processes below `root` in the process tree, by their parents.
function descendantsOf(root) {
  const children = new Map();
  for (const name of fs.readdirSync('/proc')) {
    if (!/^\d+$/.test(name)) continue;
    try {
      const stat = fs.readFileSync(`/proc/${name}/stat`, 'utf8');
      const parent = Number(stat.slice(stat.lastIndexOf(')') + 2).split(' ')[1]);
      if (!children.has(parent)) children.set(parent, []);
      children.get(parent).push(Number(name));
    } catch {
      // Gone meanwhile.
    }
  }
  const found = [];
  const walk = (pid) => {
    for (const child of children.get(pid) || []) {
      found.push(child);
      walk(child);
    }
  };
  walk(root);
  return found;
}

// Kills a stopped host and every process it started (its job process, the
// sweeps: one of them may be the process the shim stopped, and a sweep
// holds the host's standard error), and waits until all are gone. Only
// this run's processes: others' may be stopped at a step of their own
// meanwhile. All of them are frozen before any dies: a process that dies
// lets go of its locks, and a sweep of the host's still running (one the
// host was starting as the shim stopped its job process) would otherwise
// act on what the kill left, unseen, before the test has looked at it.
async function killAll(stopped) {
  const signal = (target, name) => {
    try {
      process.kill(target, name);
    } catch {}
  };
  const host = stopped.child.pid;
  signal(-host, 'SIGSTOP');
  // By the tree while the host still holds it together, and by the mark for
  // what left it; until two rounds a moment apart find none new (a process
  // being started as its parent was frozen shows in a later one).
  const frozen = new Set();
  for (let round = 0, quiet = 0; round < 100 && quiet < 2; ++round) {
    const found = [...descendantsOf(host), ...stoppedAt(stopped.mark), ...processesOf(stopped.mark)]
        .filter((pid) => !frozen.has(pid));
    for (const pid of found) {
      signal(pid, 'SIGSTOP');
      frozen.add(pid);
    }
    quiet = found.length === 0 ? quiet + 1 : 0;
    await sleep(5);
  }
  signal(-host, 'SIGKILL');
  for (const pid of frozen) signal(pid, 'SIGKILL');
  await stopped.ended;
  for (let i = 0; i < 500 && (running(stopped.stopped) || processesOf(stopped.mark).some(running)); ++i) {
    for (const pid of processesOf(stopped.mark)) signal(pid, 'SIGKILL');
    await sleep(10);
  }
}

// Kills only the process the shim stopped (a job process), and lets the
// host go on: its answers and log once it ended.
async function killStopped(stopped) {
  try {
    process.kill(stopped.stopped, 'SIGKILL');
  } catch {}
  const done = await Promise.race([stopped.ended, sleep(90000, {unref: true}).then(() => null)]);
  if (done === null) await killAll(stopped);
  return {answers: stopped.answers(), log: stopped.log()};
}

// How many cases run side by side: the machine's cores, at most four
// (CRASH_JOBS sets it).
const crashJobs = () => Math.max(1, Number(process.env.CRASH_JOBS) ||
                                       Math.min(4, require('node:os').availableParallelism()));

// The places for a host and what follows it (its job process, the next
// start, the sweeps), shared by every test of a file: tests that run side
// by side keep both cores of a small machine busy, also while one of them
// waits for its traced run or its last cases, and never more than
// crashJobs() at once.
let free = null;
const waiting = [];
async function inPlace(work) {
  if (free === null) free = crashJobs();
  if (free > 0) {
    --free;
  } else {
    await new Promise((resolve) => waiting.push(resolve));
  }
  try {
    return await work();
  } finally {
    const next = waiting.shift();
    if (next) {
      next();
    } else {
      ++free;
    }
  }
}

// Runs `work` on each of `items`, each in a place of its own (inPlace).
// The results in the items' order.
const inPool = (items, work) => Promise.all(items.map((item, i) => inPlace(() => work(item, i))));

// A new host with `home` loading `road`'s module and calling nothing, as
// the desktop shell starts; it ends once the sweeps it started are over,
// or after `ms` (a sweep a stalled share holds). Where the job program
// cannot start, the load sweeps in a thread of the host: the host's threads
// back to their number before the load say it has ended (the settings
// thread, which the load starts and which lives as long as the host, not
// counted). Else the load
// starts a job process ahead, whose sweep is a fork it makes first thing
// (before it ignores SIGTTOU, which the host then sees): the host lives
// until no process of the job program that names it, but that one, is
// left, since a sweep logs to the host's standard error only while the
// host lives. Its log (the engine's, with the sweeps').
async function nextStart(road, home, {ms = 15000, uid, env = {}, wrap = []} = {}) {
  // A thread or process may end between its listing and the read of its
  // files: it is passed by, never an error that ends the host before its
  // sweep has.
  const script = `const fs = require('node:fs');
    const read = (p) => {
      try {
        return fs.readFileSync(p, 'utf8');
      } catch {
        return null;
      }
    };
    const tasks = () => fs.readdirSync('/proc/self/task');
    const threads = () => tasks().filter((t) => !(read('/proc/self/task/' + t + '/comm') || '').startsWith('lt_conf')).length;
    const before = threads();
    require(${JSON.stringify(road.module)});
    const loaded = Date.now();
    // Started before the load returns, where the program can start (the
    // process ahead lives as long as the host).
    const processes = tasks().some((t) => (read('/proc/self/task/' + t + '/children') || '').trim() !== '');
    const ours = () => fs.readdirSync('/proc').filter((n) => /^[0-9]+$/.test(n)).map((n) => {
      try {
        const argv = fs.readFileSync('/proc/' + n + '/cmdline', 'utf8').split('\\0');
        if (!argv[0].endsWith('dioptra_lathe_job') || !argv.slice(1).includes(String(process.pid))) return null;
        const stat = fs.readFileSync('/proc/' + n + '/stat', 'utf8');
        const [state, ppid] = stat.slice(stat.lastIndexOf(')') + 2).split(' ');
        if (state === 'Z') return null;
        const ignored = /^SigIgn:\\s+([0-9a-f]+)$/m.exec(fs.readFileSync('/proc/' + n + '/status', 'utf8'));
        return {ahead: Number(ppid) === process.pid && !argv.includes('--sweep'),
                forked: ignored !== null && (BigInt('0x' + ignored[1]) & 0x200000n) !== 0n};
      } catch {
        return null;
      }
    }).filter((p) => p !== null);
    // The process ahead forks its sweep before it ignores SIGTTOU: a listing
    // of /proc taken before that fork misses the sweep, so the sweeps are
    // looked for in the listings taken after the ignore was seen. A listing
    // reads every process's files, a few milliseconds of processor time on
    // a busy machine: one is taken every 25 ms.
    let forkSeen = false;
    const swept = () => {
      const listed = ours();
      if (forkSeen) return listed.every((p) => p.ahead);
      forkSeen = listed.some((p) => p.ahead && p.forked);
      return false;
    };
    const poll = () => {
      const waited = Date.now() - loaded;
      if (processes ? swept() : threads() <= before) process.exit(0);
      if (waited > (processes ? ${ms + 10000} : ${ms})) process.exit(3);
      setTimeout(poll, processes ? 25 : 5);
    };
    poll();`;
  const [command, ...args] = [...wrap, process.execPath, '-e', script];
  const child = spawn(command, args, {env: {...process.env, XDG_CACHE_HOME: '', ...env, HOME: home},
                                      uid, gid: uid, stdio: ['ignore', 'ignore', 'pipe']});
  let log = '';
  child.stderr.on('data', (d) => { log += d; });
  // A sweep process the share holds holds the log's pipe too.
  const code = await new Promise((resolve) => {
    child.on('close', resolve);
    setTimeout(resolve, ms + 10000).unref();
  });
  // A start that ended any other way than at its sweep's end says so: what
  // is judged after it may be its sweep's work half done.
  if (code !== 0) log += `\n(the next start did not end at its sweep's end: ${code === 3 ? `still sweeping after ${ms / 1000} s` : code === undefined ? 'it still ran' : `it exited with ${code}`})\n`;
  return log;
}

// How the file at `p` stands against the earlier and the new file:
// 'earlier', 'new', 'absent' or 'cut'.
function standing(p, {earlier, isNew}) {
  if (!exists(p)) return 'absent';
  const sum = md5(p);
  if (earlier !== null && sum === earlier) return 'earlier';
  return isNew(p) ? 'new' : 'cut';
}

// The paths under `roots` a log names that hold the whole new file (the
// names the engine makes hold no spaces; the roots may).
function keptAndNamed(log, roots, isNew) {
  const named = new Set();
  for (const root of roots) {
    for (const m of log.matchAll(new RegExp(`${literal(root)}/[^\\s;:,()'"]+`, 'g'))) {
      named.add(m[0].replace(/[.]+$/, ''));
    }
  }
  return [...named].filter((p) => exists(p) && fs.statSync(p).isFile() && isNew(p));
}

// What is wrong once the next host has started after a kill (`before`: the
// name's standing right after the kill; `earlier`: whether a file was
// there before the job), or null. `setup` gives the output, its folder
// and the cache folder; `log` is the next start's.
function judge(setup, {earlier, isNew, before, log}) {
  const after = standing(setup.output, {earlier: setup.earlier, isNew});
  const wrong = [];
  if (before === 'new' && after !== 'new') wrong.push(`the new file had the name and then ${after}`);
  const whole = after === 'new' || after === 'earlier' || (after === 'absent' && !earlier);
  const kept = keptAndNamed(log, [setup.cache, setup.folder], isNew);
  if (!whole && (kept.length === 0 || !log.includes(setup.output))) {
    wrong.push(`the name is ${after} and no whole new file is kept and named in the next start's log`);
  }
  const beside = hidden(setup.folder);
  if (beside.length) wrong.push(`hidden beside the output: ${beside.join(', ')}`);
  const left = records(setup.cache);
  if (left.length) wrong.push(`records left: ${left.join(', ')}`);
  const cached = list(setup.cache).filter((n) => !/record/.test(n) && !kept.includes(path.join(setup.cache, n)));
  if (cached.length) wrong.push(`left in the cache folder, unnamed: ${cached.join(', ')}`);
  return wrong.length ? `${before} -> ${after}: ${wrong.join('; ')}` : null;
}

// Whether ffprobe finds the video at a path `want`s it, counting its frames
// once for each content: the steps of a route leave the same file again
// and again.
function probedAs(want) {
  const {probeVideo} = require('./lathe');
  const seen = new Map();
  return (p) => {
    const sum = md5(p);
    if (!seen.has(sum)) {
      const got = probeVideo(p);
      seen.set(sum, got !== null && want(got));
    }
    return seen.get(sum);
  };
}

// The files the crash tests make in `file('')`'s folder: a clip of half a
// second at 320x320, the earlier outputs (one small frame of bars, a small
// JPEG) and a stereo photo; the host steps that write the new ones (a
// conversion to 160x160, a photo conversion); and whether a file is the
// whole converted clip.
function crashFixtures(file) {
  const {run, stereoPhoto} = require('./lathe');
  const ffmpeg = (args) => run('ffmpeg', ['-nostdin', '-v', 'error', '-y', ...args]);
  ffmpeg(['-f', 'lavfi', '-i', 'testsrc=duration=0.5:size=320x320:rate=24', '-c:v', 'libx264', '-preset', 'ultrafast',
          '-pix_fmt', 'yuv420p', file('input.mp4')]);
  ffmpeg(['-f', 'lavfi', '-i', 'smptebars=duration=0.04:size=96x48:rate=25', '-c:v', 'libx264', '-pix_fmt', 'yuv420p',
          file('earlier.mp4')]);
  ffmpeg(['-f', 'lavfi', '-i', 'smptebars=size=64x32', '-frames:v', '1', file('earlier.jpg')]);
  const photo = stereoPhoto(file);
  // Readable by the unprivileged hosts.
  for (const name of ['input.mp4', 'earlier.mp4', 'earlier.jpg']) fs.chmodSync(file(name), 0o644);
  const convert = (output) => ({op: 'transcode', request: {
    input_video_paths: [file('input.mp4')], output_video_path: output, user_flow: 'USER_FLOW_VIDEO_CONVERT',
    frame_processor_options: {processor_type: 'TYPE_SCALE',
                              scale_frame_processor_options: {output_width: 160, output_height: 160}},
    encoder_options: {video_encoder_codec: 'VIDEO_CODEC_ID_H264'}}});
  const convertPhoto = (output) => ({op: 'photo', fn: 'convertStereoPhoto',
                                     fields: {input_file: photo, output_file: output, jpeg_quality: 80}});
  // Twelve frames of 160x160.
  const isConverted = probedAs((got) => got.width === 160 && got.height === 160 && got.frames === 12);
  return {convert, convertPhoto, isConverted, earlierVideo: file('earlier.mp4'), earlierPhoto: file('earlier.jpg')};
}

// ffprobe's stereo layout of the first video stream ("side by side, tiled
// equirectangular"), or null where it has none.
function stereoLayout(p) {
  const {run} = require('./lathe');
  const streams = JSON.parse(run('ffprobe', ['-v', 'error', '-show_streams', '-of', 'json', p])).streams;
  const video = streams.find((s) => s.codec_type === 'video');
  const side = (video.side_data_list || []).find((d) => d.side_data_type === 'Stereo 3D');
  const spherical = (video.side_data_list || []).find((d) => d.side_data_type === 'Spherical Mapping');
  return side && spherical ? `${side.type}, ${spherical.projection}` : null;
}

module.exports = {crashFixtures, stereoLayout, probedAs, crashJobs, judge, crashShim, exists, hidden, inPlace, inPool, keptAndNamed, killAll, killStopped, list, literal, md5,
                  moveStep, nextStart, recordText, records, shimmedHost, sleep, standing, stepsOf, summed, untilStopped};
