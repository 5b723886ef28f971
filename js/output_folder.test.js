'use strict';
// A conversion holds its output's folder from its start: a folder renamed or
// moved while the job runs (as a user tidies folders during a long export)
// still receives the whole output, as ffmpeg's own output would, with
// nothing hidden left beside it; a folder removed while the job runs fails
// the job naming that folder, and the finished video is kept in the user's
// cache folder and named. Through the job process and the engine's own
// process; judged by ffprobe and listings.
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const {spawn} = require('node:child_process');

const {conversionRoads, probeVideo: probe, run, userFilesHost} = require('./support/lathe');

const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'lathe-output-folder-'));
fs.chmodSync(dir, 0o755);
test.after(() => fs.rmSync(dir, {recursive: true, force: true}));
const file = (name) => path.join(dir, name);
const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));
const newFolder = (name) => {
  fs.mkdirSync(file(name), {recursive: true});
  return file(name);
};

run('ffmpeg', ['-nostdin', '-v', 'error', '-y', '-f', 'lavfi', '-i', 'testsrc=duration=8:size=320x160:rate=25',
               '-c:v', 'libx264', '-pix_fmt', 'yuv420p', file('input.mp4')]);
const WHOLE = {width: 160, height: 80, frames: 200};
const scaleRequest = (output) => ({
  input_video_paths: [file('input.mp4')], output_video_path: output, user_flow: 'USER_FLOW_VIDEO_CONVERT',
  frame_processor_options: {processor_type: 'TYPE_SCALE',
                            scale_frame_processor_options: {output_width: 160, output_height: 80}},
  encoder_options: {video_encoder_codec: 'VIDEO_CODEC_ID_H264'}});

async function waitForFile(p) {
  for (const start = Date.now(); !fs.existsSync(p); await sleep(10)) {
    if (Date.now() - start > 60000) throw new Error(`${p} never came`);
  }
}

for (const road of conversionRoads(dir)) {
  const tag = road.fallback ? 'engine' : 'job';

  test(`${road.name}: the output's folder renamed or moved mid-job receives the whole output`, async () => {
    const parent = newFolder(`moved-${tag}`);
    const cases = [
      {name: 'renamed (mv a b)', from: 'a', to: 'b'},
      {name: 'moved into another folder', from: 'c', to: 'elsewhere/c'},
    ];
    fs.mkdirSync(path.join(parent, 'elsewhere'));
    const steps = cases.map((c, i) => {
      fs.mkdirSync(path.join(parent, c.from));
      return {op: 'transcode', request: scaleRequest(path.join(parent, c.from, 'out.mp4')), pause_at: 0.2,
              paused: file(`paused-${tag}-${i}`), resume: file(`resume-${tag}-${i}`)};
    });
    const home = fs.mkdtempSync(path.join(dir, 'home-'));
    const host = spawn(process.execPath, [path.join(__dirname, 'support', 'user_files_child.js'),
                                          JSON.stringify({module: road.module, steps})],
                       {env: {...process.env, HOME: home}, stdio: ['ignore', 'pipe', 'pipe']});
    let out = '';
    let log = '';
    host.stdout.on('data', (d) => (out += d));
    host.stderr.on('data', (d) => (log += d));
    const ended = new Promise((resolve) => host.on('close', resolve));
    try {
      for (const [i, c] of cases.entries()) {
        await waitForFile(steps[i].paused);
        // The job is held between two frames while its folder moves.
        fs.renameSync(path.join(parent, c.from), path.join(parent, c.to));
        fs.writeFileSync(steps[i].resume, '');
      }
      await ended;
    } finally {
      host.kill('SIGKILL');
    }
    const answers = out.trim().split('\n').map((l) => JSON.parse(l));
    cases.forEach((c, i) => {
      assert.equal(answers[i].job_status, 'STATUS_COMPLETED', `${c.name}: ${JSON.stringify(answers[i])}: ${log}`);
      const moved = path.join(parent, c.to);
      assert.deepEqual(probe(path.join(moved, 'out.mp4')), WHOLE, c.name);
      assert.deepEqual(fs.readdirSync(moved), ['out.mp4'], `${c.name}: nothing hidden left`);
      assert.ok(!fs.existsSync(path.join(parent, c.from)), `${c.name}: no folder made at the old name`);
    });
  });

  test(`${road.name}: the output's folder removed mid-job is named, and the finished video kept in the cache folder`, () => {
    const folder = newFolder(`removed-${tag}/exports`);
    const output = path.join(folder, 'out.mp4');
    const {answers, home, log} = userFilesHost(dir, road, [
      {op: 'transcode', request: scaleRequest(output), remove_at: 0.3, remove: folder}], {env: {XDG_CACHE_HOME: ''}});
    const kept = path.join(home, '.cache', 'DIOPTRA Lathe', 'out.mp4');
    assert.equal(answers[0].job_status, 'STATUS_FAILED', `${JSON.stringify(answers[0])}: ${log}`);
    assert.equal(answers[0].status.error_detail,
                 `Cannot move the written video to ${output}: the output's folder ${folder} no longer exists; ` +
                 `the finished video is kept at ${kept}`);
    assert.deepEqual(probe(kept), WHOLE);
    assert.ok(!fs.existsSync(folder));
  });
}
