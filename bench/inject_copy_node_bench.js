'use strict';
// Metadata injection into another file (addInjectMetadataJob with an output
// other than the input), as the desktop shell calls it: the module loaded
// once in one Node process (the host), N jobs in a row, each timed from the
// call to COMPLETED as getJobStatus reports it (polled every millisecond, so
// a time is late by a millisecond or two at most). The clip is a few seconds
// of side-by-side stereo H.264 with AAC audio made by ffmpeg; the request
// injects a 180x180-degree equirectangular left-right projection.
//
// The peer is ffmpeg writing the same clip with the same side data by stream
// copy: `ffmpeg -i ref.mp4 -map 0 -c copy -strict unofficial out.mp4`, where
// ref.mp4 is our own first output, so ffmpeg's demuxer hands the muxer our
// stereo and spherical side data and the muxer writes it as the same
// version-2 boxes (st3d, sv3d with its equirectangular bounds). ffmpeg has no
// option that attaches such side data to a plain file, so this is the
// closest command doing the same work: read every sample, write a new file
// with a new movie box. Ours writes besides the version-1 spherical XML (a
// few hundred bytes), and writes durably: a hidden file, synced, renamed
// onto the output's name, the folder synced. ffmpeg writes the name directly
// and syncs nothing, so it is timed twice: to its exit, and with the same
// placement done after it by this script (write to a hidden name, fsync,
// rename, fsync of the folder). Before the timing, both outputs are checked
// with ffprobe (the same stereo type, projection and bounds; every stream's
// framemd5 equal to the clip's). How much of ffmpeg's time is its own start
// (loading its libraries) is shown by `ffmpeg -version`, timed in the same
// interleaving.
//
// Ours and ffmpeg alternate, the order swapping every run; one untimed
// warm-up of each comes first (page cache, the job program's first start).
// Each output is removed after its run, outside the timing. The folder is in
// the system's temporary folder unless --dir names one (use the disk you care
// about: fsync costs what the disk costs).
//
//   node bench/inject_copy_node_bench.js [--runs=40] [--seconds=4] [--dir=/path/to/scratch]
//
// Needs build/dioptra_editor.node and build/dioptra_lathe_job (or
// LATHE_BINARY_DIR), ffmpeg and ffprobe. Prints one summary line per measure
// (the lines starting "inject ") and exits 0.
//
// LATHE_BENCH_OTHER_BUILD=<build folder> adds the same injection by the
// module of another build (an older commit's, say) as one more kind in the
// interleaving, in a host of its own; each host then has a home of its own
// beside the scratch folder (the same depth, so that both walk as many
// folders to their cache folder),
// and prints the ratio of the medians, ours over the other's, and the
// median of the ratios of each run's pair: a before-and-after under the same
// load. Its first output is checked like ours.
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const {execFileSync, fork} = require('node:child_process');

const {modulePath, encode, decode} = require('../js/support/lathe');

const args = Object.fromEntries(process.argv.slice(2).map((a) => a.replace(/^--/, '').split('=')));
const RUNS = Math.max(1, Number(args.runs || 40));
const SECONDS = Number(args.seconds || 4);
const POLL_MS = 1;
const PROJECTION = {equirect_fov: {fov_x: 180, fov_y: 180}, stereo_mode: 'STEREO_MODE_LEFT_RIGHT'};

// The host: loads the module once and runs one injection per message.
function hostMain() {
  const mod = require(modulePath);
  const status = (id) => decode('GetJobStatusResponse',
                                mod.getJobStatus(encode('GetJobStatusRequest', {job_id: id}))).job_status;
  process.on('message', async ({input, output}) => {
    const start = process.hrtime.bigint();
    const answer = decode('AddInjectMetadataJobResponse', mod.addInjectMetadataJob(encode(
        'AddInjectMetadataJobRequest', {input_video_path: input, output_video_path: output,
                                        projection_parameters: PROJECTION})));
    if (!answer.status.success) {
      process.send({error: answer.status.error_detail || 'refused'});
      return;
    }
    for (;;) {
      const s = status(answer.job_status.job_id);
      if (s.job_status !== 'STATUS_QUEUED' && s.job_status !== 'STATUS_PROCESSING') {
        const seconds = Number(process.hrtime.bigint() - start) / 1e9;
        process.send(s.job_status === 'STATUS_COMPLETED' ? {seconds} : {error: JSON.stringify(s)});
        return;
      }
      await new Promise((resolve) => setTimeout(resolve, POLL_MS));
    }
  });
}

const dir = args.host ? '' : fs.mkdtempSync(path.join(args.dir || os.tmpdir(), 'lathe-inject-bench-'));
const file = (name) => path.join(dir, name);
const run = (cmd, argv) => execFileSync(cmd, argv, {encoding: 'utf8', stdio: ['ignore', 'pipe', 'inherit']});

const OTHER_BUILD = process.env.LATHE_BENCH_OTHER_BUILD ? path.resolve(process.env.LATHE_BENCH_OTHER_BUILD) : '';

class Host {
  // `build`, where given, is the other build's folder; `home` its host's home.
  constructor(build = '', home = dir) {
    this.log = path.join(home, 'engine.log');
    const err = fs.openSync(this.log, 'w');
    const env = {...process.env, HOME: home};
    if (build) env.LATHE_BINARY_DIR = build;
    this.child = fork(__filename, ['--host=1'], {stdio: ['ignore', 'ignore', err, 'ipc'], env});
    fs.closeSync(err);
  }
  inject(input, output) {
    return new Promise((resolve, reject) => {
      this.child.once('message', ({seconds, error}) =>
        (error ? reject(new Error(`${error} (engine log: ${this.log})`)) : resolve(seconds)));
      this.child.send({input, output});
    });
  }
  close() { this.child.kill(); }
}

// ffmpeg's stream copy of `ref` to `output`; the seconds to its exit, and to
// the end of the durable placement done after it (null when not asked).
function ffmpegCopy(ref, output, placed) {
  const target = placed ? path.join(path.dirname(output), `.${path.basename(output)}.partial.mp4`) : output;
  const start = process.hrtime.bigint();
  run('ffmpeg', ['-nostdin', '-v', 'error', '-y', '-i', ref, '-map', '0', '-c', 'copy', '-strict', 'unofficial',
                 target]);
  const exited = Number(process.hrtime.bigint() - start) / 1e9;
  if (!placed) return {exited, placed: null};
  const fd = fs.openSync(target, 'r+');
  fs.fsyncSync(fd);
  fs.closeSync(fd);
  fs.renameSync(target, output);
  const folder = fs.openSync(path.dirname(output), 'r');
  fs.fsyncSync(folder);
  fs.closeSync(folder);
  return {exited, placed: Number(process.hrtime.bigint() - start) / 1e9};
}

function sideData(p) {
  const streams = JSON.parse(run('ffprobe', ['-v', 'error', '-show_streams', '-of', 'json', p])).streams;
  const video = streams.find((s) => s.codec_type === 'video');
  const list = (video.side_data_list || []).filter((d) => /Stereo 3D|Spherical/.test(d.side_data_type));
  return JSON.stringify(list.map((d) => Object.fromEntries(Object.entries(d).sort())));
}

// Frame checksums of every stream, without the header lines and the packet
// side data.
const framemd5 = (p) => run('ffmpeg', ['-v', 'error', '-i', p, '-map', '0', '-c', 'copy', '-f', 'framemd5', '-'])
    .split('\n').filter((l) => l && !l.startsWith('#')).map((l) => l.replace(/, S=.*$/, '')).join('\n');

const sorted = (v) => [...v].sort((a, b) => a - b);
const median = (v) => {
  const s = sorted(v);
  return s.length % 2 ? s[(s.length - 1) / 2] : (s[s.length / 2 - 1] + s[s.length / 2]) / 2;
};
// Nearest rank.
const p90 = (v) => sorted(v)[Math.ceil(0.9 * v.length) - 1];
const ms = (s) => `${(s * 1000).toFixed(1)} ms`;
const summary = (v) => `median ${ms(median(v))}, p90 ${ms(p90(v))} (min ${ms(sorted(v)[0])}, ` +
                       `max ${ms(sorted(v)[v.length - 1])}; ${v.length} runs)`;
const load = () => os.loadavg().map((l) => l.toFixed(2)).join(' ');

async function main() {
  const clip = file('clip.mp4');
  run('ffmpeg', ['-nostdin', '-v', 'error', '-y', '-f', 'lavfi', '-i', `testsrc2=size=1920x960:rate=30:duration=${SECONDS}`,
                 '-f', 'lavfi', '-i', `sine=duration=${SECONDS}`, '-c:v', 'libx264', '-preset', 'veryfast',
                 '-g', '30', '-pix_fmt', 'yuv420p', '-c:a', 'aac', clip]);
  // With another build, both hosts have a home of their own, alike.
  const homeOf = (kind) => fs.mkdtempSync(path.join(path.dirname(dir), `lathe-inject-bench-${kind}-`));
  const oursHome = OTHER_BUILD ? homeOf('ours') : dir;
  const otherHome = OTHER_BUILD ? homeOf('other') : '';
  const host = new Host('', oursHome);
  const other = OTHER_BUILD ? new Host(OTHER_BUILD, otherHome) : null;
  const ours = {seconds: []};
  const others = {seconds: []};
  const theirs = {exited: [], placed: [], started: []};
  const startLoad = load();
  try {
    // Warm-ups, untimed; our first output is ffmpeg's input.
    const ref = file('ref.mp4');
    const firstOurs = await host.inject(clip, ref);
    const firstTheirs = ffmpegCopy(ref, file('ffmpeg-check.mp4'), true);
    const want = sideData(ref);
    if (want === '[]') throw new Error('our output carries no stereo or spherical side data');
    if (sideData(file('ffmpeg-check.mp4')) !== want) {
      throw new Error(`ffmpeg's copy has other side data: ${sideData(file('ffmpeg-check.mp4'))} vs ${want}`);
    }
    const checked = [ref, file('ffmpeg-check.mp4')];
    if (other) {
      const firstOther = await other.inject(clip, file('other-check.mp4'));
      console.log(`warm-up of the other build (${OTHER_BUILD}): ${ms(firstOther)}`);
      if (sideData(file('other-check.mp4')) !== want) {
        throw new Error(`the other build's output has other side data: ${sideData(file('other-check.mp4'))}`);
      }
      checked.push(file('other-check.mp4'));
    }
    const frames = framemd5(clip);
    for (const p of checked) {
      if (framemd5(p) !== frames) throw new Error(`${p}: its samples are not the clip's`);
    }
    const size = (p) => fs.statSync(p).size;
    console.log(`clip ${SECONDS} s 1920x960 H.264 + AAC, ${size(clip)} bytes; outputs ${size(ref)} bytes ours, ` +
                `${size(file('ffmpeg-check.mp4'))} ffmpeg's; side data the same (ffprobe): ${want}; ` +
                `every stream's framemd5 the clip's`);
    console.log(`warm-up: ours ${ms(firstOurs)}, ffmpeg ${ms(firstTheirs.exited)} (placed ${ms(firstTheirs.placed)}); ` +
                `scratch folder ${dir}`);
    fs.rmSync(file('ffmpeg-check.mp4'));
    if (other) fs.rmSync(file('other-check.mp4'));

    for (let i = 0; i < RUNS; ++i) {
      const kinds = [
        () => {
          const out = file(`ours-${i}.mp4`);
          return host.inject(clip, out).then((s) => { ours.seconds.push(s); fs.rmSync(out); });
        },
        async () => {
          // Both of ffmpeg's times from one command: its exit is read before
          // the placement.
          const out = file(`ffmpeg-${i}.mp4`);
          const t = ffmpegCopy(ref, out, true);
          theirs.exited.push(t.exited);
          theirs.placed.push(t.placed);
          fs.rmSync(out);
        },
        async () => {
          const start = process.hrtime.bigint();
          run('ffmpeg', ['-nostdin', '-v', 'error', '-version']);
          theirs.started.push(Number(process.hrtime.bigint() - start) / 1e9);
        },
      ];
      if (!other) {
        if (i % 2) kinds.reverse();
      } else {
        // The two builds first, in turns, so that neither follows itself
        // (a warm process) more often than the other does; ffmpeg's after.
        const theirs = kinds.slice(1);
        if (i % 2) theirs.reverse();
        const otherKind = () => {
          const out = file(`other-${i}.mp4`);
          return other.inject(clip, out).then((s) => { others.seconds.push(s); fs.rmSync(out); });
        };
        kinds.splice(0, kinds.length, ...(i % 2 ? [otherKind, kinds[0]] : [kinds[0], otherKind]), ...theirs);
      }
      for (const go of kinds) await go();
    }
  } finally {
    host.close();
    if (other) other.close();
    for (const home of [otherHome, oursHome === dir ? '' : oursHome]) {
      if (home) fs.rmSync(home, {recursive: true, force: true});
    }
  }
  console.log(`1-min, 5-min, 15-min load at start ${startLoad}, at end ${load()}; ${RUNS} interleaved runs, ` +
              `one host, getJobStatus polled every ${POLL_MS} ms`);
  console.log(`inject addInjectMetadataJob to another file via Node: ${summary(ours.seconds)}`);
  console.log(`inject ffmpeg -c copy -strict unofficial, to its exit: ${summary(theirs.exited)}`);
  console.log(`inject ffmpeg -c copy, then fsync, rename, folder fsync: ${summary(theirs.placed)}`);
  console.log(`inject ffmpeg -version (its start alone): ${summary(theirs.started)}`);
  if (other) {
    console.log(`inject addInjectMetadataJob by the other build (${OTHER_BUILD}): ${summary(others.seconds)}`);
    const pairs = ours.seconds.map((s, k) => s / others.seconds[k]);
    console.log(`inject ratio ours / other build: ${(median(ours.seconds) / median(others.seconds)).toFixed(3)} ` +
                `(medians), ${median(pairs).toFixed(3)} (median of the ${pairs.length} runs' ratios)`);
  }
  console.log(`inject ratio ours / ffmpeg (medians): ${(median(ours.seconds) / median(theirs.exited)).toFixed(3)} ` +
              `to its exit, ${(median(ours.seconds) / median(theirs.placed)).toFixed(3)} placed alike; ` +
              `p90s: ${(p90(ours.seconds) / p90(theirs.exited)).toFixed(3)}, ` +
              `${(p90(ours.seconds) / p90(theirs.placed)).toFixed(3)}`);
}

if (args.host) {
  hostMain();
} else {
  main().then(() => fs.rmSync(dir, {recursive: true, force: true}), (error) => {
    console.error(error);
    console.error(`scratch folder kept: ${dir}`);
    process.exitCode = 1;
  });
}
