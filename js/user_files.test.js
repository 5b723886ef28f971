'use strict';
// The user's files around a conversion, through both roads a conversion
// takes: the job process ("dioptra_lathe_job" beside the module) and the
// engine's own process (a copy of the module alone in a folder, where the job
// process cannot start). Each case runs in a Node host of its own
// (support/user_files_child.js), so that a host can be killed mid-job and a
// call stuck on a FIFO cannot hold this runner. Files are checked by their
// bytes (md5) and by ffprobe, never by the module's own reader.
const test = require('node:test');
const assert = require('node:assert/strict');
const crypto = require('node:crypto');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const {execFileSync} = require('node:child_process');

const {FALLBACK, conversionRoads, probeVideo: probe, run, userFilesHost} = require('./support/lathe');

const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'lathe-user-files-'));
// Readable by the unprivileged host of the unreadable-file case.
fs.chmodSync(dir, 0o755);
test.after(() => fs.rmSync(dir, {recursive: true, force: true}));
const file = (name) => path.join(dir, name);

const ffmpeg = (args) => run('ffmpeg', ['-nostdin', '-v', 'error', '-y', ...args]);
const md5 = (p) => crypto.createHash('md5').update(fs.readFileSync(p)).digest('hex');
// Files a conversion may leave beside its output: partial ones only.
const partials = (folder) => fs.readdirSync(folder).filter((n) => n.includes('.partial-'));

function clip(name, seconds, size = '320x160', source = 'testsrc') {
  ffmpeg(['-f', 'lavfi', '-i', `${source}=duration=${seconds}:size=${size}:rate=25`, '-c:v', 'libx264',
          '-pix_fmt', 'yuv420p', file(name)]);
  return file(name);
}

const input = clip('input.mp4', 1);
const longInput = clip('long.mp4', 8);
// An earlier output the user keeps: another picture, so a replacement shows.
const earlier = clip('earlier.mp4', 1, '96x48', 'smptebars');

function scaleRequest(inputs, output, width = 160, height = 80, kbitrate = 0) {
  return {
    input_video_paths: inputs, output_video_path: output, user_flow: 'USER_FLOW_VIDEO_CONVERT',
    frame_processor_options: {processor_type: 'TYPE_SCALE',
                              scale_frame_processor_options: {output_width: width, output_height: height}},
    encoder_options: {video_encoder_codec: 'VIDEO_CODEC_ID_H264', video_kbitrate: kbitrate}};
}

const ROADS = conversionRoads(dir);
const host = (road, steps, options) => userFilesHost(dir, road, steps, options);

function assertFailed(answer, detail, what) {
  assert.ok(!answer.timeout, `${what}: no answer within the time limit`);
  const status = answer.job_status !== undefined ? answer.status : answer.status || answer.refused;
  if (answer.job_status !== undefined) assert.equal(answer.job_status, 'STATUS_FAILED', what);
  assert.equal(status.success, false, what);
  assert.match(status.error_detail, detail, what);
}

for (const road of ROADS) {
  test(`${road.name}: an output that is an input is refused by every spelling, the input unchanged`, () => {
    const folder = file(`same-${road.fallback}`);
    fs.mkdirSync(path.join(folder, 'sub'), {recursive: true});
    const copy = (name) => {
      fs.copyFileSync(input, path.join(folder, name));
      return path.join(folder, name);
    };
    const cases = [];
    const same = copy('same.mp4');
    cases.push({name: 'the same path', inputs: [same], output: same});
    const linked = copy('linked.mp4');
    fs.linkSync(linked, path.join(folder, 'hard.mp4'));
    cases.push({name: 'a hard link', inputs: [linked], output: path.join(folder, 'hard.mp4')});
    const target = copy('target.mp4');
    fs.symlinkSync(target, path.join(folder, 'symbolic.mp4'));
    cases.push({name: 'a symbolic link to it', inputs: [target], output: path.join(folder, 'symbolic.mp4')});
    cases.push({name: 'the input through a symbolic link', inputs: [path.join(folder, 'symbolic.mp4')],
                output: target});
    const spelled = copy('spelled.mp4');
    cases.push({name: 'another spelling', inputs: [spelled], output: `${folder}/sub/..//./spelled.mp4`});
    const left = copy('left.mp4');
    const right = copy('right.mp4');
    cases.push({name: 'the second input of a stitch', stitch: true, inputs: [left, right], output: right});
    const before = cases.map((c) => c.inputs.map(md5));
    const steps = cases.map((c) => ({op: 'transcode', request: c.stitch ?
      {...scaleRequest(c.inputs, c.output), user_flow: 'USER_FLOW_VIDEO_STITCH',
       frame_processor_options: {processor_type: 'TYPE_STITCH', stitch_frame_processor_options: {}}} :
      scaleRequest(c.inputs, c.output)}));
    const {answers} = host(road, steps);
    cases.forEach((c, i) => {
      assertFailed(answers[i], new RegExp(`^Output file is an input file: ${c.output.replace(/[.*+?^${}()|[\]\\]/g, '\\$&')}$`), c.name);
      assert.deepEqual(c.inputs.map(md5), before[i], `${c.name}: the input's bytes`);
    });
    assert.deepEqual(partials(folder), []);
  });

  test(`${road.name}: a finished conversion replaces an existing output, its permissions and links kept`, () => {
    const folder = file(`replace-${road.fallback}`);
    fs.mkdirSync(folder);
    const output = path.join(folder, 'out.mp4');
    fs.copyFileSync(earlier, output);
    fs.chmodSync(output, 0o640);
    const kept = md5(output);
    // Through a symbolic link the link stays and its file is replaced.
    const linkedFile = path.join(folder, 'real.mp4');
    fs.copyFileSync(earlier, linkedFile);
    fs.symlinkSync(linkedFile, path.join(folder, 'link.mp4'));
    const {answers, log} = host(road, [
      {op: 'transcode', request: scaleRequest([input], output)},
      {op: 'transcode', request: scaleRequest([input], path.join(folder, 'link.mp4'))},
    ]);
    assert.equal(road.fallback, FALLBACK.test(log), 'where the conversion ran');
    assert.equal(answers[0].job_status, 'STATUS_COMPLETED', JSON.stringify(answers[0]));
    assert.deepEqual(probe(output), {width: 160, height: 80, frames: 25});
    assert.equal(fs.statSync(output).mode & 0o777, 0o640, 'the replaced file keeps its permissions');
    assert.equal(answers[1].job_status, 'STATUS_COMPLETED', JSON.stringify(answers[1]));
    assert.ok(fs.lstatSync(path.join(folder, 'link.mp4')).isSymbolicLink());
    assert.deepEqual(probe(linkedFile), {width: 160, height: 80, frames: 25});
    assert.deepEqual(partials(folder), []);
    assert.notEqual(md5(output), kept);
  });

  test(`${road.name}: a cancelled or failing job leaves the earlier output; with nothing there a late cancel keeps a playable file`, () => {
    const folder = file(`cancel-${road.fallback}`);
    fs.mkdirSync(folder);
    const output = path.join(folder, 'out.mp4');
    fs.copyFileSync(earlier, output);
    const kept = md5(output);
    const {answers} = host(road, [
      {op: 'transcode', request: scaleRequest([longInput], output), cancel: true},
      {op: 'transcode', request: scaleRequest([path.join(folder, 'missing.mp4')], output)},
      {op: 'transcode', request: scaleRequest([longInput], output), cancel_at: 0.3},
    ]);
    assert.equal(answers[0].job_status, 'STATUS_CANCELLED', JSON.stringify(answers[0]));
    assert.equal(answers[1].job_status, 'STATUS_FAILED', JSON.stringify(answers[1]));
    assert.equal(answers[2].job_status, 'STATUS_CANCELLED', JSON.stringify(answers[2]));
    assert.equal(md5(output), kept);
    assert.deepEqual(partials(folder), []);
    // Where nothing was, a cancel after frames keeps what was written,
    // finished with its index.
    const fresh = path.join(folder, 'fresh.mp4');
    const late = host(road, [{op: 'transcode', request: scaleRequest([longInput], fresh), cancel_at: 0.3}]);
    assert.equal(late.answers[0].job_status, 'STATUS_CANCELLED', JSON.stringify(late.answers[0]));
    const written = probe(fresh);
    assert.ok(written && written.width === 160 && written.frames > 0 && written.frames < 200, JSON.stringify(written));
    assert.deepEqual(partials(folder), []);
  });

  test(`${road.name}: a full disk mid-encode leaves the earlier output as it was`, (t) => {
    const folder = file(`full-${road.fallback}`);
    fs.mkdirSync(folder);
    try {
      execFileSync('mount', ['-t', 'tmpfs', '-o', 'size=2m', 'tmpfs', folder], {stdio: 'ignore'});
    } catch (e) {
      t.skip('a small tmpfs cannot be mounted here');
      return;
    }
    try {
      fs.chmodSync(folder, 0o755);
      const output = path.join(folder, 'out.mp4');
      fs.copyFileSync(earlier, output);
      const kept = md5(output);
      // Noise at 20 Mbit/s: some 5 MB for 2 seconds, more than the disk holds.
      const noise = file(`noise-${road.fallback}.mp4`);
      ffmpeg(['-f', 'lavfi', '-i', 'nullsrc=s=320x160:d=2:r=25,geq=random(1)*255:128:128', '-c:v', 'libx264',
              '-pix_fmt', 'yuv420p', noise]);
      const {answers} = host(road, [{op: 'transcode', request: scaleRequest([noise], output, 640, 320, 20000)}]);
      assertFailed(answers[0], /./, 'the job on a full disk');
      assert.equal(md5(output), kept);
      assert.deepEqual(partials(folder), []);
    } finally {
      execFileSync('umount', [folder]);
    }
  });

  test(`${road.name}: a host killed mid-job leaves the earlier output or a playable one`, () => {
    const folder = file(`killed-${road.fallback}`);
    fs.mkdirSync(folder);
    const output = path.join(folder, 'out.mp4');
    fs.copyFileSync(earlier, output);
    const kept = md5(output);
    const {signal} = host(road, [{op: 'transcode', request: scaleRequest([longInput], output), kill_at: 0.2}]);
    assert.equal(signal, 'SIGKILL');
    // The job process dies with the host's thread; let it go.
    execFileSync('sleep', ['0.5']);
    if (md5(output) !== kept) assert.ok(probe(output)?.frames > 0, 'what is at the output plays');
    // Anything left beside it says what it is: a hidden, partial file.
    for (const name of fs.readdirSync(folder).filter((n) => n !== 'out.mp4')) {
      assert.match(name, /^\.out\.mp4\.partial-[A-Za-z0-9]{6}\.mp4$/);
    }
  });

  if (!road.fallback) {
    test(`${road.name}: a job process killed mid-job leaves the earlier output and no partial file`, () => {
      const folder = file('job-process-killed');
      fs.mkdirSync(folder);
      const output = path.join(folder, 'out.mp4');
      fs.copyFileSync(earlier, output);
      const kept = md5(output);
      const {answers} = host(road, [
        {op: 'transcode', request: scaleRequest([longInput], output), kill_job_process_at: 0.2}]);
      assertFailed(answers[0], /ended unexpectedly: it was killed by signal 9/, 'the killed job');
      assert.equal(md5(output), kept);
      assert.deepEqual(partials(folder), []);
    });
  }

  test(`${road.name}: FIFOs and other non-files are refused at once and the next job runs`, () => {
    const folder = file(`fifo-${road.fallback}`);
    fs.mkdirSync(folder);
    const fifo = path.join(folder, 'pipe.mp4');
    execFileSync('mkfifo', [fifo]);
    const folderVideo = path.join(folder, 'folder.mp4');
    fs.mkdirSync(folderVideo);
    const output = path.join(folder, 'out.mp4');
    const steps = [
      {what: 'a FIFO input', step: {op: 'transcode', request: scaleRequest([fifo], output)},
       detail: `Input video is a FIFO, not a file: ${fifo}`},
      {what: 'a FIFO output', step: {op: 'transcode', request: scaleRequest([input], fifo)},
       detail: `Output video is a FIFO, not a file: ${fifo}`},
      {what: 'a folder output', step: {op: 'transcode', request: scaleRequest([input], folderVideo)},
       detail: `Output video is a directory, not a file: ${folderVideo}`},
      {what: 'a device input', step: {op: 'transcode', request: scaleRequest(['/dev/zero'], output)},
       detail: 'Input video is a character device, not a file: /dev/zero'},
      {what: 'a FIFO stitch input', step: {op: 'transcode', request: {...scaleRequest([input, fifo], output),
        frame_processor_options: {processor_type: 'TYPE_STITCH', stitch_frame_processor_options: {}}}},
       detail: `Input video is a FIFO, not a file: ${fifo}`},
      {what: 'getVideoInfo of a FIFO', step: {op: 'videoInfo', path: fifo},
       detail: `Input video is a FIFO, not a file: ${fifo}`},
      {what: 'getVideoInfo of a folder', step: {op: 'videoInfo', path: folderVideo},
       detail: `Input video is a directory, not a file: ${folderVideo}`},
      {what: 'getFramePreview of a FIFO', step: {op: 'preview', request: {
        input_video_paths: [fifo], position: 0.5, max_output_width: 64, max_output_height: 64,
        frame_processor_options: {processor_type: 'TYPE_SCALE',
                                  scale_frame_processor_options: {output_width: 64, output_height: 32}}}},
       detail: `Input video is a FIFO, not a file: ${fifo}`},
      {what: 'an injection into a FIFO', step: {op: 'inject', request: {
        input_video_path: fifo, output_video_path: output,
        projection_parameters: {equirect_fov: {fov_x: 180, fov_y: 180}, stereo_mode: 'STEREO_MODE_LEFT_RIGHT'}}},
       detail: `Input video is a FIFO, not a file: ${fifo}`},
      {what: 'an injection from a FIFO projection source', step: {op: 'inject', request: {
        input_video_path: input, output_video_path: output, projection_parameters: {input_source_path: fifo}}},
       detail: `Projection source is a FIFO, not a file: ${fifo}`},
      {what: 'an injection out to a FIFO', step: {op: 'inject', request: {
        input_video_path: input, output_video_path: fifo,
        projection_parameters: {equirect_fov: {fov_x: 180, fov_y: 180}, stereo_mode: 'STEREO_MODE_LEFT_RIGHT'}}},
       detail: `Output video is a FIFO, not a file: ${fifo}`},
      {what: 'a calibration of a FIFO', step: {op: 'calibration', request: {
        camera_profile: 'CAMERA_PROFILE_ZCAM_K1PRO_30FPS', num_frames_to_sample: 1,
        video_file_pairs: [{left_video_file: fifo, right_video_file: fifo}]}},
       detail: `Input video is a FIFO, not a file: ${fifo}`},
    ];
    const started = Date.now();
    const {answers} = host(road, [...steps.map((s) => s.step),
                                  {op: 'transcode', request: scaleRequest([input], output)}]);
    // The preview provider says which of its steps failed before the cause.
    steps.forEach((s, i) => assertFailed(answers[i], new RegExp(`^(Failed to create decoder for FramePreview: )?${
        s.detail.replace(/[.*+?^${}()|[\]\\]/g, '\\$&')}$`), s.what));
    assert.ok(Date.now() - started < 30000, 'the refusals come at once');
    assert.equal(answers[steps.length].job_status, 'STATUS_COMPLETED', JSON.stringify(answers[steps.length]));
    assert.deepEqual(probe(output), {width: 160, height: 80, frames: 25});
    assert.ok(fs.statSync(fifo).isFIFO(), 'the FIFO is left as it was');
  });
}

test('an empty or unreadable video is answered with the reason', (t) => {
  const empty = file('empty.mp4');
  fs.writeFileSync(empty, '');
  const locked = file('locked.mp4');
  fs.copyFileSync(input, locked);
  fs.chmodSync(locked, 0o000);
  const outputs = file('outputs');
  fs.mkdirSync(outputs);
  fs.chmodSync(outputs, 0o777);
  const steps = (p) => [{op: 'videoInfo', path: p},
                        {op: 'transcode', request: scaleRequest([p], path.join(outputs, 'out.mp4'))}];
  for (const road of ROADS) {
    const {answers} = host(road, steps(empty));
    for (const answer of answers) assertFailed(answer, new RegExp(`^Unable to open file: ${empty}: the file is empty$`), 'empty');
    // Root reads any file: the unreadable case runs as an unprivileged user.
    const uid = process.getuid() === 0 ? 65534 : undefined;
    const locked_run = host(road, steps(locked), {uid});
    if (locked_run.answers.length === 0) {
      t.diagnostic(`the unprivileged host did not run: ${locked_run.log.slice(0, 200)}`);
      continue;
    }
    for (const answer of locked_run.answers) {
      assertFailed(answer, new RegExp(`^Unable to open file: ${locked}: Permission denied$`), 'unreadable');
    }
  }
});
