'use strict';
// What the engine does after the fact to a file it moved aside proves the
// file first. A photo conversion over an earlier photo, in a folder that
// refuses a rename onto an existing name (support/rename_refuser.c), moves
// the earlier photo aside under a hidden name, then renames the new one
// into place; its host is killed between the two, or just after the
// second. What the user does meanwhile decides what the next start may do:
// the earlier photo goes back only to a free name, goes only where the name
// holds the new photo, and a file the user put at the name, or at the
// hidden name, is never replaced nor removed; an earlier photo that cannot
// go back is kept at a visible name in the cache folder. Judged by md5 of
// what each name holds, listings with hidden names, and the records left.
//
// An answer made after the fact says what happened in the user's words. A
// copy-mode injection's job process is stopped at a call on its hidden file
// (support/crash_at.c) while its output folder is removed, or its hidden
// file and record are taken as another start's sweep takes them (after its
// lease ran out, or not): the answer names the output as given and what
// became of it, and the name holds what it held.
const test = require('node:test');
const assert = require('node:assert/strict');
const crypto = require('node:crypto');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');

const {conversionRoads, renameRefuser, run} = require('./support/lathe');
const {crashFixtures, crashShim, hidden, killAll, literal, md5, nextStart, records, shimmedHost} =
    require('./support/crash_steps');

const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'lathe-proof-acts-'));
fs.chmodSync(dir, 0o755);
test.after(() => fs.rmSync(dir, {recursive: true, force: true}));
const file = (name) => path.join(dir, name);
const isRoot = process.getuid() === 0;

const {convertPhoto, earlierPhoto} = crashFixtures(file);
const USERS = Buffer.from('the user\'s own photo, written meanwhile\n');
const OTHER = Buffer.from('another file at the hidden name\n');

// Where the host stops: at the rename of the new photo onto the name (the
// earlier one aside, the name free), or at the folder's sync right after it
// (the new photo holds the name, the earlier one still aside).
// The first rename onto the name is the one the folder refuses.
const beforeRename = (s) => ({program: '*', kind: 'rename', nth: 2,
                              pattern: `^${literal(s.folder)}/\\.[^/]*\\.partial-[^/]* -> ${literal(s.output)}$`});
const afterRename = (s) => ({program: '*', kind: 'sync', nth: 1, pattern: `^${literal(s.folder)}$`});

// `meanwhile`: what the user does before the next start. `want`: what the
// output's name, the hidden name and the cache folder hold after it
// ('earlier', 'new', 'user', 'other' or null for nothing).
const CASES = [
  {name: 'nothing changed: the earlier photo is put back', stop: beforeRename,
   want: {output: 'earlier', aside: null, kept: null}},
  {name: 'the user wrote a photo at the free name: it stays, the earlier photo is kept in sight', stop: beforeRename,
   meanwhile: (s) => fs.writeFileSync(s.output, USERS),
   want: {output: 'user', aside: null, kept: 'earlier'}},
  {name: 'the hidden name holds another file: it is left alone, nothing is put back', stop: beforeRename,
   meanwhile: (s, aside) => {
     fs.rmSync(aside);
     fs.writeFileSync(aside, OTHER);
   },
   want: {output: null, aside: 'other', kept: null}},
  {name: 'the new photo took the name: the earlier photo goes', stop: afterRename,
   want: {output: 'new', aside: null, kept: null}, logged: (s) => `Removed the earlier ${s.output}, moved aside`},
];

let runs = 0;
for (const c of CASES) {
  test(`an earlier photo moved aside, its host killed: ${c.name}`, async (t) => {
    if (!isRoot) return t.skip('needs root to stop and kill hosts');
    const shims = {crash: crashShim(dir), refuser: renameRefuser(dir)};
    if (!shims.crash || !shims.refuser) return t.skip('no C compiler to build the test shims');
    const n = ++runs;
    const folder = file(`noreplace-${n}`);
    const home = file(`home-${n}`);
    const scratch = file(`scratch-${n}`);
    for (const f of [folder, home, scratch]) fs.mkdirSync(f, {recursive: true});
    const output = path.join(folder, 'eye.jpg');
    fs.copyFileSync(earlierPhoto, output);
    const earlier = md5(output);
    const setup = {folder, output};
    const host = await shimmedHost(conversionRoads(dir)[0], shims.crash, {
      home, roots: [folder, home], mark: path.join(scratch, 'mark'), stopAt: c.stop(setup),
      steps: [convertPhoto(output)], env: {LD_PRELOAD: shims.refuser}});
    assert.ok(host.stopped, `the host reached its stop: ${JSON.stringify(host.answers)} ${host.log}`);
    await killAll(host);
    const asides = hidden(folder).filter((name) => /\.earlier-/.test(name));
    assert.equal(asides.length, 1, `the earlier photo moved aside: ${hidden(folder)}`);
    const aside = path.join(folder, asides[0]);
    assert.equal(md5(aside), earlier, 'the aside name holds the earlier photo');
    // The new photo, where it is: at the name, or still hidden.
    const partial = hidden(folder).find((name) => /\.partial-/.test(name));
    const fresh = md5(partial ? path.join(folder, partial) : output);
    assert.notEqual(fresh, earlier);
    if (c.meanwhile) c.meanwhile(setup, aside);

    const log = await nextStart(conversionRoads(dir)[0], home);
    const sumOf = (bytes) => crypto.createHash('md5').update(bytes).digest('hex');
    const sums = {earlier, new: fresh, user: sumOf(USERS), other: sumOf(OTHER)};
    const is = (p, what) => (what === null ? !fs.existsSync(p) : fs.existsSync(p) && md5(p) === sums[what]);
    const cache = path.join(home, '.cache', 'DIOPTRA Lathe');
    const kept = path.join(cache, 'eye.jpg');
    assert.ok(is(output, c.want.output), `the name holds ${c.want.output}\n${log}`);
    assert.ok(is(aside, c.want.aside), `the hidden name holds ${c.want.aside}\n${log}`);
    assert.ok(is(kept, c.want.kept), `the cache folder keeps ${c.want.kept}\n${log}`);
    if (c.want.kept) assert.match(log, new RegExp(`the earlier file is kept at ${literal(kept)}`));
    if (c.logged) assert.ok(log.includes(c.logged(setup)), log);
    assert.deepEqual(hidden(folder).filter((name) => !c.want.aside || path.join(folder, name) !== aside), [],
                     'nothing else hidden beside the output');
    assert.deepEqual(records(cache), []);
  });
}

const clip = file('clip.mp4');
run('ffmpeg', ['-nostdin', '-v', 'error', '-y', '-f', 'lavfi', '-i', 'testsrc=duration=0.5:size=320x160:rate=24',
               '-c:v', 'libx264', '-preset', 'ultrafast', '-pix_fmt', 'yuv420p', clip]);
const inject = (input, output) => ({op: 'inject', request: {
  input_video_path: input, output_video_path: output,
  projection_parameters: {equirect_fov: {fov_x: 180, fov_y: 180}, stereo_mode: 'STEREO_MODE_LEFT_RIGHT'}}});

// The job's hidden file and its record removed, as a sweep removes them.
function sweptAway(s) {
  for (const name of hidden(s.folder)) fs.rmSync(path.join(s.folder, name));
  for (const name of records(s.cache)) fs.rmSync(path.join(s.cache, name));
}
const atItsFile = (call) => (s) => ({program: 'dioptra_lathe_job', kind: call, nth: 1,
                                     pattern: `^${literal(s.folder)}/\\.vr\\.mp4\\.partial-[^/]*$`});

// `stop`: where the job process stops; `stoppedMs`: for how long at least;
// `meanwhile`: what happens then, before it goes on; `earlier`: an earlier
// output at the name. The answer wanted, and what is left.
const ANSWERS = [
  {name: 'a copy-mode injection whose output folder is removed as it makes its file there',
   stop: atItsFile('create'), meanwhile: (s) => fs.rmSync(s.folder, {recursive: true}),
   code: 'FILE_WRITE_ERROR', detail: (s) => `Cannot write video file: ${s.output}: the output's folder ${s.folder} no longer exists`},
  // Leases renewed every second here: one runs out after 12 s, and another
  // start's sweep that sees no lock (another mount of a share) takes the file.
  {name: 'a copy-mode injection stopped until its lease ran out, its file taken meanwhile', earlier: true,
   env: {DIOPTRA_LATHE_TEST_LEASE_MS: '1000'}, stoppedMs: 14000, stop: atItsFile('write'), meanwhile: sweptAway,
   code: 'FILE_WRITE_ERROR',
   detail: (s) => `Cannot write video file: ${s.output}: the file being written was removed while the job was stopped; the file at that name is as it was`},
  {name: 'a copy-mode injection whose file another program removed', earlier: true,
   stop: atItsFile('write'), meanwhile: sweptAway, code: 'FILE_WRITE_ERROR',
   detail: (s) => `Cannot write video file: ${s.output}: the file being written was removed before it could take the name; the file at that name is as it was`},
];

for (const c of ANSWERS) {
  test(`answers in the user's words: ${c.name}`, async (t) => {
    if (!isRoot) return t.skip('needs root to stop hosts');
    const crash = crashShim(dir);
    if (!crash) return t.skip('no C compiler to build the test shim');
    const n = ++runs;
    const folder = file(`answers-${n}`);
    const home = file(`home-${n}`);
    const scratch = file(`scratch-${n}`);
    for (const f of [folder, home, scratch]) fs.mkdirSync(f, {recursive: true});
    const setup = {folder, output: path.join(folder, 'vr.mp4'), cache: path.join(home, '.cache', 'DIOPTRA Lathe')};
    if (c.earlier) fs.writeFileSync(setup.output, 'the earlier output\n');
    const earlier = c.earlier ? md5(setup.output) : null;
    const input = md5(clip);
    const host = await shimmedHost(conversionRoads(dir)[0], crash, {
      home, roots: [folder], mark: path.join(scratch, 'mark'), stopAt: c.stop(setup), env: c.env,
      steps: [inject(clip, setup.output)]});
    assert.ok(host.stopped, `the job reached its stop: ${JSON.stringify(host.answers)} ${host.log}`);
    if (c.stoppedMs) await new Promise((resolve) => setTimeout(resolve, c.stoppedMs));
    c.meanwhile(setup);
    process.kill(host.stopped, 'SIGCONT');
    await host.ended;
    const [answer] = host.answers();
    const log = host.log();
    assert.equal(answer.job_status, 'STATUS_FAILED', `${JSON.stringify(answer)}\n${log}`);
    assert.equal(answer.status.error_code, c.code, JSON.stringify(answer));
    assert.equal(answer.status.error_detail, c.detail(setup));
    if (earlier) {
      assert.equal(md5(setup.output), earlier, 'the earlier output as it was');
      assert.deepEqual(hidden(folder), [], 'nothing hidden beside it');
    } else {
      assert.equal(fs.existsSync(folder), false, 'the folder stays removed');
    }
    assert.equal(md5(clip), input, 'the input as it was');
    assert.deepEqual(records(setup.cache), []);
  });
}
