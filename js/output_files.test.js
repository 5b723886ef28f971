'use strict';
// How outputs are written: a job that does not complete leaves an earlier
// output exactly as it was; the written file reaches the disk before it
// takes the output's name; long names, folders the user may not write to,
// file systems that refuse to rename, shares that refuse to rename or remove
// an open file, symbolic links and other users' files are written as ffmpeg
// writes them; nothing hidden outlives its job once the next job has run in
// that folder; messages name the user's output.
// Conversions run through both roads (the job process, and the engine's own
// process where the job process cannot start), each in a Node host of its
// own (support/user_files_child.js); files are checked by md5, stat and
// ffprobe.
const test = require('node:test');
const assert = require('node:assert/strict');
const crypto = require('node:crypto');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const {spawnSync, execFileSync} = require('node:child_process');

const {FALLBACK, conversionRoads, openFileGuard, probeVideo: probe, renameRefuser, run, stereoPhoto, userFilesHost} =
    require('./support/lathe');
const {crashShim, killAll, literal, shimmedHost} = require('./support/crash_steps');

const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'lathe-output-files-'));
// Readable by the unprivileged hosts.
fs.chmodSync(dir, 0o755);
test.after(() => fs.rmSync(dir, {recursive: true, force: true}));
const file = (name) => path.join(dir, name);
const NOBODY = 65534;
const isRoot = process.getuid() === 0;

const ffmpeg = (args) => run('ffmpeg', ['-nostdin', '-v', 'error', '-y', ...args]);
const md5 = (p) => crypto.createHash('md5').update(fs.readFileSync(p)).digest('hex');
// What "exactly as it was" compares: the bytes and the file's identity.
function snapshot(p) {
  const st = fs.statSync(p);
  return {md5: md5(p), ino: st.ino, mode: st.mode, uid: st.uid, gid: st.gid, size: st.size, mtime: st.mtimeMs};
}
// The spherical boxes an injection writes, as ffprobe reports them.
function stereoMode(p) {
  const out = execFileSync('ffprobe', ['-v', 'error', '-select_streams', 'v:0', '-show_streams', '-of', 'json', p],
                           {encoding: 'utf8'});
  const s = JSON.parse(out).streams[0];
  const stereo = (s.side_data_list || []).find((d) => d.side_data_type === 'Stereo 3D');
  return stereo ? stereo.type : null;
}
const hidden = (folder) => fs.readdirSync(folder).filter((n) => n.startsWith('.'));
const PARTIAL = /^\..*\.partial-[A-Za-z0-9]{6}(\..*)?$/;

function clip(name, seconds, {size = '320x160', source = 'testsrc', faststart = false} = {}) {
  ffmpeg(['-f', 'lavfi', '-i', `${source}=duration=${seconds}:size=${size}:rate=25`, '-c:v', 'libx264',
          '-pix_fmt', 'yuv420p', ...(faststart ? ['-movflags', '+faststart'] : []), file(name)]);
  fs.chmodSync(file(name), 0o644);
  return file(name);
}

const input = clip('input.mp4', 1);
const longInput = clip('long.mp4', 8);
// The clip a job is cancelled in once its progress passes a point: long
// enough that a host starved of the processor on a loaded machine still
// sees the job running past that point.
const cancelInput = clip('cancel.mp4', 40);
// An earlier output the user keeps: another picture, so a replacement shows.
const earlier = clip('earlier.mp4', 1, {size: '96x48', source: 'smptebars'});
// Cut mid-file: its index is whole (at the front), its media data is not, so
// the job fails after some frames.
const cut = clip('cut.mp4', 4, {faststart: true});
fs.truncateSync(cut, Math.floor(fs.statSync(cut).size * 0.6));

function scaleRequest(inputs, output) {
  return {
    input_video_paths: inputs, output_video_path: output, user_flow: 'USER_FLOW_VIDEO_CONVERT',
    frame_processor_options: {processor_type: 'TYPE_SCALE',
                              scale_frame_processor_options: {output_width: 160, output_height: 80}},
    encoder_options: {video_encoder_codec: 'VIDEO_CODEC_ID_H264'}};
}
const injectRequest = (from, to) => ({
  input_video_path: from, output_video_path: to,
  projection_parameters: {equirect_fov: {fov_x: 180, fov_y: 180}, stereo_mode: 'STEREO_MODE_LEFT_RIGHT'}});

const ROADS = conversionRoads(dir);
const host = (road, steps, options) => userFilesHost(dir, road, steps, options);

const ok = (answer, what) => {
  const detail = answer.status ? answer.status.error_detail : JSON.stringify(answer);
  if (answer.job_status !== undefined) assert.equal(answer.job_status, 'STATUS_COMPLETED', `${what}: ${detail}`);
  else assert.equal(answer.status && answer.status.success, true, `${what}: ${detail}`);
};
const newFolder = (name) => {
  const folder = file(name);
  fs.mkdirSync(folder);
  fs.chmodSync(folder, 0o755);
  return folder;
};

for (const road of ROADS) {
  const tag = road.fallback ? 'engine' : 'job';

  test(`${road.name}: a job that fails or is cancelled leaves the earlier output exactly as it was`, () => {
    const cases = [
      {name: 'input cut mid-file', step: (out) => ({op: 'transcode', request: scaleRequest([cut], out)}),
       status: 'STATUS_FAILED', detail: /^Failed to read input file/},
      {name: 'cancelled after frames', step: (out) => ({op: 'transcode', request: scaleRequest([cancelInput], out),
                                                        cancel_at: 0.2}),
       status: 'STATUS_CANCELLED'},
    ];
    const folder = newFolder(`kept-${tag}`);
    const outputs = cases.map((c, i) => {
      const out = path.join(folder, `out${i}.mp4`);
      fs.copyFileSync(earlier, out);
      fs.chmodSync(out, 0o640);
      return out;
    });
    const before = outputs.map(snapshot);
    const {answers, log} = host(road, cases.map((c, i) => c.step(outputs[i])));
    assert.equal(road.fallback, FALLBACK.test(log), 'where the conversion ran');
    cases.forEach((c, i) => {
      assert.equal(answers[i].job_status, c.status, `${c.name}: ${JSON.stringify(answers[i])}`);
      if (c.detail) {
        assert.match(answers[i].status.error_detail, c.detail, c.name);
        assert.doesNotMatch(answers[i].status.error_detail, /\.partial-/, `${c.name}: the message names no hidden file`);
      }
      assert.deepEqual(snapshot(outputs[i]), before[i], c.name);
      assert.deepEqual(probe(outputs[i]), {width: 96, height: 48, frames: 25}, c.name);
    });
    assert.deepEqual(hidden(folder), [], 'nothing left beside the outputs');
  });

  test(`${road.name}: the written file is synced before it takes the output's name, and its folder after`, (t) => {
    const probeRun = spawnSync('strace', ['-f', '-qq', '-e', 'trace=fsync', '-o', '/dev/null', 'true']);
    if (probeRun.error || probeRun.status !== 0) {
      t.skip('strace is not installed or cannot trace here (scripts/setup.sh installs it)');
      return;
    }
    const folder = newFolder(`synced-${tag}`);
    const out = path.join(folder, 'out.mp4');
    fs.copyFileSync(earlier, out);
    const injected = path.join(folder, 'injected.mp4');
    const trace = file(`strace-${tag}.log`);
    const {answers} = host(road, [{op: 'transcode', request: scaleRequest([input], out)},
                                  {op: 'inject', request: injectRequest(input, injected)}],
                           // Only the traced calls stop the job (not each of its threads'
                           // calls), which a loaded machine's conversion could not bear in
                           // the steps' time.
                           {wrap: ['strace', '-f', '-y', '-qq', '--seccomp-bpf',
                                   '-e', 'trace=fsync,fdatasync,rename,renameat,renameat2', '-o', trace],
                            timeoutMs: 60000});
    ok(answers[0], 'the conversion');
    ok(answers[1], 'the injection');
    assert.deepEqual(probe(out), {width: 160, height: 80, frames: 25});
    const lines = fs.readFileSync(trace, 'utf8').split('\n');
    for (const target of [out, injected]) {
      // Every file is placed by its name in the folder held by a
      // descriptor (strace -y shows the folder's path after the number).
      const held = new RegExp(`\\d+<${folder.replace(/[.*+?^${}()|[\]\\]/g, '\\$&')}>, "${path.basename(target).replace('.', '\\.')}"`);
      const moved = lines.findIndex((l) => /rename/.test(l) && held.test(l) && / = 0$/.test(l));
      assert.ok(moved >= 0, `no rename onto ${target}`);
      const temp = path.basename(lines[moved].match(/"([^"]*\.partial-[A-Za-z0-9]{6}[^"]*)"/)[1]);
      const synced = lines.findIndex((l) => /f(data)?sync\(\d+</.test(l) && l.includes(`${folder}/${temp}>`));
      assert.ok(synced >= 0 && synced < moved, `${target}: the file is synced before the rename`);
      const folderSynced = lines.findIndex((l, i) => i > moved && /fsync\(\d+</.test(l) && l.includes(`<${folder}>`));
      assert.ok(folderSynced > moved, `${target}: the folder is synced after the rename`);
    }
  });

  test(`${road.name}: output names of 250 bytes are converted and injected`, () => {
    const folder = newFolder(`long-${tag}`);
    const long = (c, ext) => path.join(folder, `${c.repeat(250 - ext.length)}${ext}`);
    const converted = long('c', '.mp4');
    const injected = long('i', '.mp4');
    const mov = long('m', '.mov');
    fs.copyFileSync(earlier, converted);
    const {answers} = host(road, [
      {op: 'transcode', request: scaleRequest([input], converted)},
      {op: 'transcode', request: scaleRequest([input], mov)},
      {op: 'inject', request: injectRequest(converted, injected)},
    ]);
    answers.forEach((a, i) => ok(a, `step ${i}`));
    for (const p of [converted, mov, injected]) {
      assert.equal(path.basename(p).length, 250);
      assert.deepEqual(probe(p), {width: 160, height: 80, frames: 25}, p);
    }
    assert.equal(stereoMode(injected), 'side by side');
    assert.deepEqual(hidden(folder), []);
  });

  test(`${road.name}: an output the user may write in a folder the user may not write is written`, (t) => {
    if (!isRoot) {
      t.skip('needs root to run the host as another user');
      return;
    }
    // Root's folder, readable by all; the files in it are the user's.
    const folder = newFolder(`readonly-${tag}`);
    const out = path.join(folder, 'out.mp4');
    const injected = path.join(folder, 'injected.mp4');
    for (const p of [out, injected]) {
      fs.copyFileSync(earlier, p);
      fs.chownSync(p, NOBODY, NOBODY);
      fs.chmodSync(p, 0o644);
    }
    const before = [out, injected].map(snapshot);
    // Root's own file there: neither it nor the folder may be written.
    const locked = path.join(folder, 'locked.mp4');
    fs.copyFileSync(earlier, locked);
    fs.chmodSync(locked, 0o644);
    const lockedBefore = snapshot(locked);
    const {answers, home, log} = host(road, [{op: 'transcode', request: scaleRequest([input], out)},
                                             {op: 'inject', request: injectRequest(input, injected)},
                                             {op: 'transcode', request: scaleRequest([input], locked)}], {uid: NOBODY});
    if (answers.length === 0) {
      t.skip(`the unprivileged host did not run: ${log.slice(0, 200)}`);
      return;
    }
    ok(answers[0], 'the conversion');
    ok(answers[1], 'the injection');
    assert.deepEqual(probe(out), {width: 160, height: 80, frames: 25});
    assert.equal(stereoMode(injected), 'side by side');
    [out, injected].forEach((p, i) => {
      const now = snapshot(p);
      assert.equal(now.ino, before[i].ino, `${p}: written through, the same file`);
      assert.equal(now.uid, NOBODY);
      assert.equal(now.mode, before[i].mode);
    });
    assert.match(log, /not protected while/, 'the log says the earlier file was not protected');
    assert.equal(answers[2].job_status, 'STATUS_FAILED');
    assert.equal(answers[2].status.error_detail,
                 `Failed to open output file: ${locked}: cannot create a file in ${folder}: Permission denied`);
    assert.deepEqual(snapshot(locked), lockedBefore);
    assert.deepEqual(hidden(folder), []);
    assert.deepEqual(fs.readdirSync(path.join(home, '.cache', 'DIOPTRA Lathe')), [], 'nothing left in the cache');
  });

  test(`${road.name}: a file system that refuses to rename gets the finished file copied over the output`, (t) => {
    const shim = renameRefuser(dir);
    if (shim === null) {
      t.skip('no C compiler to build the rename-refusing shim');
      return;
    }
    const folder = newFolder(`norename-${tag}`);
    const out = path.join(folder, 'out.mp4');
    fs.copyFileSync(earlier, out);
    const fresh = path.join(folder, 'fresh.mp4');
    const injected = path.join(folder, 'injected.mp4');
    const eye = path.join(folder, 'left.jpg');
    const {answers, log} = host(road, [
      {op: 'transcode', request: scaleRequest([input], out)},
      {op: 'transcode', request: scaleRequest([input], fresh)},
      {op: 'inject', request: injectRequest(input, injected)},
      {op: 'photo', fn: 'convertStereoPhoto', fields: {input_file: photo(), output_file: eye, jpeg_quality: 80}},
    ], {env: {LD_PRELOAD: [process.env.LD_PRELOAD, shim].filter(Boolean).join(' ')}});
    answers.forEach((a, i) => ok(a, `step ${i}`));
    assert.match(log, /Invalid cross-device link/, 'the renames were refused');
    // Each output by the copy route's own line: one that took another route
    // was not refused.
    for (const p of [out, fresh, injected, eye]) {
      const name = path.basename(p).replace(/[.]/g, '\\.');
      assert.match(log, new RegExp(`Copying the finished file over \\S*/${name}\\b`), `${p} was copied over:\n${log}`);
    }
    for (const p of [out, fresh]) assert.deepEqual(probe(p), {width: 160, height: 80, frames: 25}, p);
    assert.equal(stereoMode(injected), 'side by side');
    assert.ok(probe(eye).width > 0);
    assert.deepEqual(hidden(folder), []);
  });

  test(`${road.name}: where a file open in the process can be neither renamed nor removed (SMB), every write completes and leaves nothing`, (t) => {
    const shim = openFileGuard(dir);
    if (shim === null) {
      t.skip('no C compiler to build the open-file guard');
      return;
    }
    // "openguard" in the path: support/open_file_guard.c refuses there as
    // an SMB share does.
    const folder = newFolder(`openguard-${tag}`);
    const out = path.join(folder, 'out.mp4');
    const cancelled = path.join(folder, 'cancelled.mp4');
    const injected = path.join(folder, 'injected.mp4');
    const eye = path.join(folder, 'left.jpg');
    for (const p of [out, cancelled, injected, eye]) fs.copyFileSync(earlier, p);
    const kept = snapshot(cancelled);
    const fresh = path.join(folder, 'fresh.mp4');
    const split = ['l.jpg', 'r.jpg', 'side.bin'].map((n) => path.join(folder, n));
    const config = path.join(folder, 'config');
    const settingsFolder = path.join(config, 'DIOPTRA Lathe');
    fs.mkdirSync(settingsFolder, {recursive: true});
    fs.writeFileSync(path.join(settingsFolder, 'lathe.config'), '');
    const marker = `/videos/${tag}/openguard`;
    const judged = file(`openguard-${tag}.trace`);
    const {answers, log} = host(road, [
      {op: 'transcode', request: scaleRequest([input], out)},
      {op: 'transcode', request: scaleRequest([input], fresh)},
      {op: 'transcode', request: scaleRequest([cancelInput], cancelled), cancel_at: 0.2},
      {op: 'inject', request: injectRequest(input, injected)},
      {op: 'photo', fn: 'convertStereoPhoto', fields: {input_file: photo(), output_file: eye, jpeg_quality: 80}},
      {op: 'photo', fn: 'splitStereoPhoto', fields: {input_file: photo(), left_eye_output_file: split[0],
                                                     right_eye_output_file: split[1], metadata_output_file: split[2]}},
      {op: 'setUiConfig', ui_config: {directory_config: {last_convert_output: marker}}},
    ], {env: {XDG_CONFIG_HOME: config, LD_PRELOAD: [process.env.LD_PRELOAD, shim].filter(Boolean).join(' '),
              OPEN_GUARD_TRACE: judged}});
    assert.doesNotMatch(log, /openguard: .*/, 'a rename or removal of an open file');
    // The guard judged the rename that placed each output: a rename it never
    // saw proves nothing.
    const renames = (fs.existsSync(judged) ? fs.readFileSync(judged, 'utf8') : '').split('\n')
        .filter((l) => l.startsWith('rename\t')).map((l) => l.slice('rename\t'.length));
    for (const p of [out, fresh, injected, eye, ...split, path.join(settingsFolder, 'lathe.config')]) {
      assert.ok(renames.some((r) => path.dirname(r) === path.dirname(p) && path.basename(r).includes(path.basename(p))),
                `the guard judged the rename onto ${p}: ${renames.join(', ')}`);
    }
    answers.forEach((a, i) => { if (i !== 2) ok(a, `step ${i}`); });
    assert.equal(answers[2].job_status, 'STATUS_CANCELLED');
    for (const p of [out, fresh]) assert.deepEqual(probe(p), {width: 160, height: 80, frames: 25}, p);
    assert.deepEqual(snapshot(cancelled), kept, 'the cancelled job left the earlier output as it was');
    assert.equal(stereoMode(injected), 'side by side');
    for (const p of [eye, split[0], split[1]]) assert.ok(probe(p).width > 0, p);
    assert.ok(fs.readFileSync(path.join(settingsFolder, 'lathe.config')).includes(marker), 'the settings written');
    assert.deepEqual(hidden(folder), [], 'nothing left beside the outputs');
    assert.deepEqual(hidden(settingsFolder), [], 'nothing left beside the settings');
  });

  test(`${road.name}: a killed host's partial file is removed by the next job in its folder`, async (t) => {
    const crash = crashShim(dir);
    if (!crash) return t.skip('no C compiler to build the crash shim');
    const folder = newFolder(`killed-${tag}`);
    const out = path.join(folder, 'out.mp4');
    fs.copyFileSync(earlier, out);
    const kept = snapshot(out);
    const home = fs.mkdtempSync(path.join(dir, 'home-'));
    const scratch = fs.mkdtempSync(path.join(dir, 'scratch-'));
    // Stopped once its partial file is whole (at its sync), then killed with
    // every process it started: nothing of it is left to remove the file.
    const stopAt = {program: '*', kind: 'sync', nth: 1, pattern: `^${literal(folder)}/\\.[^/]*\\.partial-[^/]*$`};
    const killed = await shimmedHost(road, crash, {home, roots: [folder, home], mark: path.join(scratch, 'mark'), stopAt,
                                                    steps: [{op: 'transcode', request: scaleRequest([input], out)}]});
    assert.ok(killed.stopped, `the host stopped at its partial file's sync: ${JSON.stringify(killed.answers)} ${killed.log}`);
    await killAll(killed);
    const left = hidden(folder);
    assert.equal(left.length, 1, `the killed job's partial file: ${left}`);
    assert.match(left[0], PARTIAL);
    assert.deepEqual(snapshot(out), kept);
    const other = path.join(folder, 'other.mp4');
    // The same user (home) again: the killed host's files are recorded there.
    const {answers, log} = host(road, [{op: 'transcode', request: scaleRequest([input], other)}], {env: {HOME: home}});
    ok(answers[0], 'the next job');
    assert.deepEqual(probe(other), {width: 160, height: 80, frames: 25});
    // Removed by one of the next host's sweeps (at its start, or its job's),
    // whichever reaches it first: the first may log after the host has gone.
    assert.deepEqual(hidden(folder), [], log);
    assert.deepEqual(snapshot(out), kept);
  });

  test(`${road.name}: a replaced output keeps its owner, group and mode`, (t) => {
    if (!isRoot) {
      t.skip('needs root to give a file to another user');
      return;
    }
    const folder = newFolder(`owner-${tag}`);
    const out = path.join(folder, 'out.mp4');
    const injected = path.join(folder, 'injected.mp4');
    const eye = path.join(folder, 'left.jpg');
    for (const p of [out, injected, eye]) {
      fs.copyFileSync(earlier, p);
      fs.chownSync(p, NOBODY, NOBODY);
      fs.chmodSync(p, 0o640);
    }
    const {answers} = host(road, [
      {op: 'transcode', request: scaleRequest([input], out)},
      {op: 'inject', request: injectRequest(input, injected)},
      {op: 'photo', fn: 'convertStereoPhoto', fields: {input_file: photo(), output_file: eye, jpeg_quality: 80}},
    ]);
    answers.forEach((a, i) => ok(a, `step ${i}`));
    assert.deepEqual(probe(out), {width: 160, height: 80, frames: 25});
    assert.equal(stereoMode(injected), 'side by side');
    for (const p of [out, injected, eye]) {
      const st = fs.statSync(p);
      assert.deepEqual([st.uid, st.gid, st.mode & 0o7777], [NOBODY, NOBODY, 0o640], p);
    }
  });

  test(`${road.name}: an output that is a link to a file not there yet writes that file; a loop is refused; an injection in place goes through the user's own link`, () => {
    const folder = newFolder(`dangling-${tag}`);
    fs.mkdirSync(path.join(folder, 'sub'));
    const link = path.join(folder, 'link.mp4');
    // Relative: read from the link's own folder.
    fs.symlinkSync('sub/target.mp4', link);
    const injectedLink = path.join(folder, 'injected.mp4');
    fs.symlinkSync(path.join(folder, 'sub', 'injected-target.mp4'), injectedLink);
    const loop = path.join(folder, 'loop.mp4');
    fs.symlinkSync('loop.mp4', loop);
    // The input and the output one link: the file it names is rewritten.
    const inPlace = path.join(folder, 'sub', 'in-place.mp4');
    fs.copyFileSync(input, inPlace);
    const inPlaceLink = path.join(folder, 'in-place-link.mp4');
    fs.symlinkSync('sub/in-place.mp4', inPlaceLink);
    const inode = fs.statSync(inPlace).ino;
    const {answers} = host(road, [
      {op: 'transcode', request: scaleRequest([input], link)},
      {op: 'inject', request: injectRequest(input, injectedLink)},
      {op: 'transcode', request: scaleRequest([input], loop)},
      {op: 'inject', request: injectRequest(inPlaceLink, inPlaceLink)},
    ]);
    ok(answers[0], 'the conversion');
    ok(answers[1], 'the injection');
    ok(answers[3], 'the injection in place through the link');
    assert.equal(stereoMode(inPlace), 'side by side');
    assert.equal(fs.statSync(inPlace).ino, inode, 'rewritten in place');
    for (const p of [link, injectedLink, inPlaceLink]) assert.ok(fs.lstatSync(p).isSymbolicLink(), `${p} is still a link`);
    assert.deepEqual(probe(path.join(folder, 'sub', 'target.mp4')), {width: 160, height: 80, frames: 25});
    assert.equal(stereoMode(path.join(folder, 'sub', 'injected-target.mp4')), 'side by side');
    assert.equal(answers[2].job_status, 'STATUS_FAILED');
    assert.equal(answers[2].status.error_detail, `Failed to open output file: ${loop}: Too many levels of symbolic links`);
    assert.equal(fs.readlinkSync(loop), 'loop.mp4');
    assert.deepEqual([...hidden(folder), ...hidden(path.join(folder, 'sub'))], []);
  });

  test(`${road.name}: an output folder removed mid-job is named in the message, never the hidden file`, () => {
    // Without and with the metadata rewrite after the encode, where the
    // hidden file is opened again by its name.
    const cases = [
      {name: 'scaled', request: (out) => scaleRequest([longInput], out)},
      {name: 'reprojected', request: (out) => ({...scaleRequest([longInput], out), frame_processor_options: {
        processor_type: 'TYPE_DIOPTRA', dioptra_frame_processor_options: {
          projection_parameters: {equirect_fov: {fov_x: 180, fov_y: 180}, stereo_mode: 'STEREO_MODE_LEFT_RIGHT'},
          output_width: 128, output_height: 128, output_stereo_mode: 'STEREO_MODE_TOP_BOTTOM',
          output_projection_type: 'PROJECTION_TYPE_EQUIRECT', crop_mode: 'CROP_MODE_360'}}})},
    ];
    const parent = newFolder(`removed-${tag}`);
    const folders = cases.map((c) => path.join(parent, `${c.name} exports`));
    folders.forEach((f) => fs.mkdirSync(f));
    const outputs = folders.map((f) => path.join(f, 'out.mp4'));
    const {answers} = host(road, cases.map((c, i) => ({op: 'transcode', request: c.request(outputs[i]), remove_at: 0.3,
                                                        remove: folders[i]})));
    cases.forEach((c, i) => {
      assert.equal(answers[i].job_status, 'STATUS_FAILED', `${c.name}: ${JSON.stringify(answers[i])}`);
      const detail = answers[i].status.error_detail;
      assert.ok(detail.includes(outputs[i]), `${c.name}: ${detail}`);
      assert.ok(detail.includes(`the output's folder ${folders[i]} no longer exists`), `${c.name}: ${detail}`);
      assert.doesNotMatch(detail, /\.partial-/, c.name);
      assert.ok(!fs.existsSync(folders[i]));
    });
  });
}

test('photo outputs with names of 250 bytes are written', () => {
  const folder = newFolder('long-photos');
  const long = (c, ext) => path.join(folder, `${c.repeat(250 - ext.length)}${ext}`);
  const [left, right, side, merged, converted] = [long('l', '.jpg'), long('r', '.jpg'), long('s', '.bin'),
                                                  long('m', '.jpg'), long('c', '.jpg')];
  const {answers} = host(ROADS[0], [
    {op: 'photo', fn: 'splitStereoPhoto', fields: {input_file: photo(), left_eye_output_file: left,
                                                   right_eye_output_file: right, metadata_output_file: side}},
    {op: 'photo', fn: 'mergeStereoPhoto', fields: {left_eye_input_file: left, right_eye_input_file: right,
                                                   metadata_input_file: side, output_file: merged}},
    {op: 'photo', fn: 'convertStereoPhoto', fields: {input_file: photo(), output_file: converted, jpeg_quality: 80}},
  ]);
  answers.forEach((a, i) => ok(a, `step ${i}`));
  for (const p of [left, right, merged]) assert.equal(probe(p).width, 640, p);
  assert.ok(fs.statSync(side).size > 0);
  assert.ok(probe(converted).width > 0);
  assert.deepEqual(hidden(folder), []);
});

// A stereo photo as exiftool writes one, made once.
function photo() {
  return stereoPhoto(file);
}
