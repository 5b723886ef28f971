'use strict';
// A conversion holds its output's folder from its start: a folder renamed or
// moved while the job runs (as a user tidies folders during a long export)
// still receives the whole output, as ffmpeg's own output would, with
// nothing hidden left beside it; a folder removed while the job runs fails
// the job naming that folder, and the finished video is kept in the user's
// cache folder and named. The folder locked by its user while the job runs
// (its search right taken away, or its write right), the earlier output or
// the job's own hidden file removed by another process: the finished video
// takes the output's name where anything still reaches it, else it is kept
// whole at a visible name in the cache folder, named with the real cause,
// and outlives the next start's sweep. Through the job process and the
// engine's own process; judged by ffprobe, stat and listings that show
// hidden names.
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');

const {clipParts, conversionRoads, probeVideo: probe, run, startHost, userFilesHost, waitForFile} =
    require('./support/lathe');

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

const NOBODY = 65534;
const hidden = (folder) => fs.readdirSync(folder).filter((n) => n.startsWith('.'));
const escape = (text) => text.replace(/[.*+?^${}()|[\]\\]/g, '\\$&');
// The reprojection: its spherical metadata is written into the finished
// file after the encode.
const reprojectRequest = (output) => ({...scaleRequest(output), frame_processor_options: clipParts.reproject});
// 1,000 frames: at 10 % the encoder has written its first frames (its
// look-ahead holds the first few dozen), so the output is open and written
// by its descriptor when its folder is locked.
run('ffmpeg', ['-nostdin', '-v', 'error', '-y', '-f', 'lavfi', '-i', 'testsrc=duration=40:size=320x160:rate=25',
               '-c:v', 'libx264', '-preset', 'ultrafast', '-pix_fmt', 'yuv420p', file('long.mp4')]);
const long = (request) => (output) => ({...request(output), input_video_paths: [file('long.mp4')]});
const LONG = {width: 160, height: 80, frames: 1000};
const REPROJECTED = {width: 256, height: 128, frames: 1000};

// A Node host of its own for `steps` (support/user_files_child.js) on
// `road`'s module, as the user nobody with `home` as its home and cache:
// the child, its answers and log once it ends.
function nobodyHost(road, steps, home) {
  return startHost(road, home, steps, {uid: NOBODY, env: {XDG_CACHE_HOME: ''}, timeoutMs: 120000});
}

async function waitFor(what, ready) {
  for (const start = Date.now(); !ready(); await sleep(20)) {
    if (Date.now() - start > 60000) throw new Error(`${what} never came`);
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
    const host = startHost(road, home, steps);
    let answers;
    let log;
    try {
      for (const [i, c] of cases.entries()) {
        await waitForFile(steps[i].paused, c.name, {host});
        // The job is held between two frames while its folder moves.
        fs.renameSync(path.join(parent, c.from), path.join(parent, c.to));
        fs.writeFileSync(steps[i].resume, '');
      }
      ({answers, log} = await host.ended);
    } finally {
      host.child.kill('SIGKILL');
    }
    cases.forEach((c, i) => {
      assert.equal(answers[i].job_status, 'STATUS_COMPLETED', `${c.name}: ${JSON.stringify(answers[i])}: ${log}`);
      const moved = path.join(parent, c.to);
      assert.deepEqual(probe(path.join(moved, 'out.mp4')), WHOLE, c.name);
      assert.deepEqual(fs.readdirSync(moved), ['out.mp4'], `${c.name}: nothing hidden left`);
      assert.ok(!fs.existsSync(path.join(parent, c.from)), `${c.name}: no folder made at the old name`);
    });
  });

  test(`${road.name}: the output's folder removed mid-job is named, and the finished video kept in the cache folder`, () => {
    // Without and with the rewrite after the encode, which reaches the file
    // through the job's own hold on it once its name is gone.
    const cases = [
      {name: 'a scale', request: scaleRequest, whole: WHOLE},
      {name: 'a reprojection', request: (output) => ({...scaleRequest(output),
                                                      frame_processor_options: clipParts.reproject}),
       whole: {width: 256, height: 128, frames: 200}},
    ];
    for (const [i, c] of cases.entries()) {
      const folder = newFolder(`removed-${tag}-${i}/exports`);
      const output = path.join(folder, 'out.mp4');
      const {answers, home, log} = userFilesHost(dir, road, [
        {op: 'transcode', request: c.request(output), remove_at: 0.3, remove: folder}], {env: {XDG_CACHE_HOME: ''}});
      const kept = path.join(home, '.cache', 'DIOPTRA Lathe', 'out.mp4');
      assert.equal(answers[0].job_status, 'STATUS_FAILED', `${c.name}: ${JSON.stringify(answers[0])}: ${log}`);
      assert.equal(answers[0].status.error_detail,
                   `Cannot move the written video to ${output}: the output's folder ${folder} no longer exists; ` +
                   `the finished video is kept at ${kept}`, c.name);
      assert.deepEqual(probe(kept), c.whole, c.name);
      assert.ok(!fs.existsSync(folder), c.name);
    }
  });
}

// What is done to the output's folder (or in it) while the job is held at
// 10 %, and what must come of it: the output at its name, or the cause named
// and the whole video kept in the cache folder.
// The job's hidden file stays in a folder that refuses its removal until
// the next start after the folder lets it go (leftUntilSwept).
const lockCases = [
  // The job's own file is still reached through its descriptor, so the
  // engine tries the copy over the output too, which keeps the finished file.
  {name: 'the folder locked (0600), a conversion without rewrite', request: long(scaleRequest), whole: LONG,
   act: (folder) => fs.chmodSync(folder, 0o600), cause: 'Permission denied', kept: '(?:video|file)',
   leftUntilSwept: true},
  {name: 'the folder locked (0600), the rewrite after the encode', request: long(reprojectRequest),
   whole: REPROJECTED, act: (folder) => fs.chmodSync(folder, 0o600), cause: 'Permission denied',
   kept: '(?:video|file)', leftUntilSwept: true},
  {name: 'the folder made unwritable (0555), nothing at the name', request: long(scaleRequest), whole: LONG,
   act: (folder) => fs.chmodSync(folder, 0o555), cause: 'Permission denied', kept: 'file', leftUntilSwept: true},
  {name: 'the folder made unwritable (0555), an earlier output there', request: long(scaleRequest), whole: LONG,
   // The copy over the earlier output completes; its source, which the
   // folder would not let go, holds the same bytes as the output and goes
   // at the next start once the folder lets it.
   earlier: true, act: (folder) => fs.chmodSync(folder, 0o555), sameFile: true, leftUntilSwept: true},
  {name: 'the earlier output removed by another process', request: long(reprojectRequest), whole: REPROJECTED,
   earlier: true, act: (folder, output) => fs.rmSync(output)},
  {name: "the job's hidden file removed by another process", request: long(reprojectRequest), whole: REPROJECTED,
   act: (folder) => hidden(folder).forEach((n) => fs.rmSync(path.join(folder, n)))},
];

for (const road of conversionRoads(dir)) {
  const tag = road.fallback ? 'engine' : 'job';

  test(`${road.name}: the output's folder locked or its files removed mid-job: the finished video is placed or kept whole, and outlives the next start`, async (t) => {
    // Signals between this test and the host, which runs as nobody.
    const signals = newFolder(`signals-${tag}`);
    fs.chmodSync(signals, 0o777);
    const home = fs.mkdtempSync(path.join(dir, 'home-'));
    fs.chmodSync(home, 0o755);
    fs.chownSync(home, NOBODY, NOBODY);
    const cases = lockCases.map((c, i) => {
      const folder = newFolder(`locked-${tag}-${i}`);
      fs.chownSync(folder, NOBODY, NOBODY);
      const output = path.join(folder, `out-${i}.mp4`);
      if (c.earlier) {
        fs.writeFileSync(output, 'an earlier export');
        fs.chownSync(output, NOBODY, NOBODY);
      }
      const ino = c.earlier ? fs.statSync(output).ino : null;
      return {...c, folder, output, ino, step: {op: 'transcode', request: c.request(output), pause_at: 0.1,
                                                paused: path.join(signals, `paused-${i}`),
                                                resume: path.join(signals, `resume-${i}`)}};
    });
    const host = nobodyHost(road, cases.map((c) => c.step), home);
    let answers;
    let log;
    try {
      for (const c of cases) {
        await waitForFile(c.step.paused, `${c.name}: the job held`, {host});
        c.act(c.folder, c.output);
        fs.writeFileSync(c.step.resume, '');
      }
      ({answers, log} = await host.ended);
    } finally {
      host.child.kill('SIGKILL');
      for (const c of cases) fs.chmodSync(c.folder, 0o755);
    }
    const cache = path.join(home, '.cache', 'DIOPTRA Lathe');
    const kept = [];
    cases.forEach((c, i) => {
      const answer = answers[i];
      const detail = `${c.name}: ${JSON.stringify(answer)}\n${log}`;
      if (!c.cause) {
        assert.equal(answer.job_status, 'STATUS_COMPLETED', detail);
        assert.deepEqual(probe(c.output), c.whole, c.name);
        if (c.sameFile) assert.equal(fs.statSync(c.output).ino, c.ino, `${c.name}: written through the earlier file`);
        if (!c.leftUntilSwept) assert.deepEqual(hidden(c.folder), [], `${c.name}: nothing hidden left`);
        return;
      }
      assert.equal(answer.job_status, 'STATUS_FAILED', detail);
      const m = new RegExp(`^Cannot move the written video to ${escape(c.output)}: ${c.cause}; ` +
                           `the finished ${c.kept} is kept at (${escape(cache)}/[^/]+)$`).exec(answer.status.error_detail);
      assert.ok(m, detail);
      assert.ok(!path.basename(m[1]).startsWith('.'), `${c.name}: kept at a visible name`);
      assert.deepEqual(probe(m[1]), c.whole, `${c.name}: the whole video is kept`);
      assert.ok(!fs.existsSync(c.output), `${c.name}: nothing at the output's name`);
      kept.push({name: c.name, at: m[1], whole: c.whole});
    });
    assert.ok(kept.length > 0);
    // The next start sweeps what the ended job left (its hidden file, now
    // that its folder lets it through) and nothing that was kept.
    const next = nobodyHost(road, [{op: 'wait_for', path: path.join(signals, 'done')}], home);
    try {
      for (const c of cases.filter((c) => c.leftUntilSwept)) {
        await waitFor(`the sweep of ${c.folder} (${c.name})`, () => hidden(c.folder).length === 0);
      }
      for (const k of kept) assert.deepEqual(probe(k.at), k.whole, `${k.name}: the kept video outlives the next start`);
    } finally {
      fs.writeFileSync(path.join(signals, 'done'), '');
      await Promise.race([next.ended, sleep(10000)]);
      next.child.kill('SIGKILL');
    }
  });
}
