'use strict';
// A host killed at each step a job takes on the user's storage never costs
// the user a file: at the output's name there is the whole earlier file or
// the whole new one, or the finished file is kept and the log of the next
// start names where; and once the next host has started (which sweeps),
// nothing the engine made stays hidden beside the output or in the cache
// folder, no record is left, and an earlier file moved aside is never put
// back once the new file took its name.
//
// The steps are read from a traced run of the same job (every call that
// creates, writes, syncs, renames, links, truncates, reserves or removes a
// file in the output's folder or the user's home: support/crash_at.c);
// then each run stops the host (and its job process) at the entry of one
// of them, kills both, and starts a new host. Routes: a rename over the
// output (new name, earlier output), the earlier file moved aside where a
// rename onto an existing name is refused (support/rename_refuser.c), and
// a copy over the output where its folder refuses new files (the host runs
// as nobody, the folder is root's); conversions through both roads (the job
// process and the engine's own process), photos through the module.
// Judged by md5, ffprobe and listings of both folders, hidden names
// included.
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');

const {conversionRoads, renameRefuser} = require('./support/lathe');
const {crashFixtures, crashShim, hidden, judge, killAll, md5, moveStep, nextStart, records, shimmedHost, standing, stepsOf} =
    require('./support/crash_steps');

const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'lathe-crash-steps-'));
// Readable by the unprivileged hosts.
fs.chmodSync(dir, 0o755);
test.after(() => fs.rmSync(dir, {recursive: true, force: true}));
const file = (name) => path.join(dir, name);
const NOBODY = 65534;
const isRoot = process.getuid() === 0;
process.umask(0o022);

const {convert, convertPhoto, isConverted, earlierVideo, earlierPhoto} = crashFixtures(file);

// What a route writes: a conversion judged by ffprobe (encoders need not
// repeat a file bit for bit), a photo by the md5 of the traced run's.
const KINDS = {
  video: {name: 'out.mp4', earlier: earlierVideo, step: convert, isNew: () => isConverted},
  photo: {name: 'eye.jpg', earlier: earlierPhoto, step: convertPhoto,
          isNew: (reference) => (p) => md5(p) === reference},
};

const ROADS = conversionRoads(dir);
const ROUTES = [
  {name: 'a conversion to a new name', kind: 'video', earlier: false},
  {name: 'a conversion over an earlier output', kind: 'video', earlier: true},
  {name: 'a conversion over an earlier output, moved aside', kind: 'video', earlier: true, aside: true},
  {name: 'a photo over an earlier photo, moved aside', kind: 'photo', earlier: true, aside: true, roads: 1},
  {name: 'a conversion copied over an earlier output', kind: 'video', earlier: true, copy: true},
  {name: 'a photo copied over an earlier photo', kind: 'photo', earlier: true, copy: true, roads: 1},
];

let runs = 0;
// A fresh folder with the earlier output (if any) and a fresh home, as the
// route wants them: "noreplace" in the folder's name where renames onto an
// existing name are refused; the folder root's and the output nobody's
// where the host runs as nobody.
function setUp(route, kind) {
  const n = ++runs;
  const folder = file(`${route.aside ? 'noreplace-' : ''}case-${n}`);
  const home = file(`homes/${n}`);
  const scratch = file(`scratch/${n}`);
  for (const f of [folder, home, scratch]) fs.mkdirSync(f, {recursive: true});
  fs.chmodSync(folder, 0o755);
  fs.chmodSync(scratch, 0o777);
  const output = path.join(folder, kind.name);
  if (route.earlier) fs.copyFileSync(kind.earlier, output);
  if (route.copy) {
    fs.chownSync(home, NOBODY, NOBODY);
    if (route.earlier) fs.chownSync(output, NOBODY, NOBODY);
  }
  return {folder, home, output, cache: path.join(home, '.cache', 'DIOPTRA Lathe'),
          trace: path.join(scratch, 'trace'), mark: path.join(scratch, 'mark'),
          earlier: route.earlier ? md5(output) : null};
}

function hostOptions(route, setup, shims) {
  const env = route.aside ? {LD_PRELOAD: shims.refuser} : {};
  return {home: setup.home, roots: [setup.folder, setup.home], trace: setup.trace, mark: setup.mark,
          uid: route.copy ? NOBODY : undefined, env};
}

for (const route of ROUTES) {
  for (const road of ROADS.slice(0, route.roads || ROADS.length)) {
    test(`${route.name} (${road.name}): a kill at each step leaves a whole file at the name, nothing hidden after the next start`, async (t) => {
      if (!isRoot) return t.skip('needs root to stop and kill hosts of other users and to read their folders');
      const shims = {crash: crashShim(dir), refuser: renameRefuser(dir)};
      if (!shims.crash || !shims.refuser) return t.skip('no C compiler to build the test shims');
      const kind = KINDS[route.kind];

      // The traced run: it completes and leaves only the output.
      const traced = setUp(route, kind);
      const done = await shimmedHost(road, shims.crash, {...hostOptions(route, traced, shims),
                                                         steps: [kind.step(traced.output)]});
      if (route.copy && done.answers.length === 0) return t.skip(`the unprivileged host did not run: ${done.log.slice(0, 300)}`);
      const answer = done.answers[0];
      assert.ok(answer && (answer.job_status === 'STATUS_COMPLETED' || (answer.status && answer.status.success)),
                `the traced run: ${JSON.stringify(answer)}\n${done.log}`);
      const isNew = kind.isNew(md5(traced.output));
      assert.ok(isNew(traced.output), 'the traced run wrote the new file');
      assert.deepEqual(hidden(traced.folder), [], 'the traced run left nothing beside the output');
      const all = stepsOf(traced.trace, traced, {cut: route.copy});
      assert.ok(all.some((s) => s.path.includes(traced.output)), `the trace shows the output's name: ${all.map((s) => s.name)}`);

      const failures = [];
      for (const step of all) {
        const setup = setUp(route, kind);
        const options = hostOptions(route, setup, shims);
        // The step as this run meets it: in its own folders.
        const stopAt = moveStep(step, traced, setup);
        const host = await shimmedHost(road, shims.crash, {...options, trace: undefined, stopAt,
                                                            steps: [kind.step(setup.output)]});
        if (!host.stopped) {
          failures.push(`${step.name}: never reached (${JSON.stringify(host.answers)})`);
          continue;
        }
        await killAll(host);
        const before = standing(setup.output, {earlier: setup.earlier, isNew});
        const log = await nextStart(road, setup.home, () => hidden(setup.folder).length === 0 &&
                                    records(setup.cache).length === 0, {uid: options.uid, ms: 6000});
        // A sweep the killed host started may have acted meanwhile: its log is
        // the killed host's.
        const wrong = judge(setup, {earlier: route.earlier, isNew, before, log: host.log() + log});
        if (wrong) failures.push(`${step.name}: ${wrong}\n  the next start's log: ${log.split('\n').filter((l) => /^[WE]\d/.test(l)).join('\n  ')}`);
      }
      assert.deepEqual(failures, [], `${failures.length} of ${all.length} steps`);
    });
  }
}

test('an earlier photo moved aside is not put back once the new one took the name, even after the user moved it away', async (t) => {
  if (!isRoot) return t.skip('needs root to stop and kill hosts');
  const shims = {crash: crashShim(dir), refuser: renameRefuser(dir)};
  if (!shims.crash || !shims.refuser) return t.skip('no C compiler to build the test shims');
  const route = {aside: true, earlier: true};
  const kind = KINDS.photo;
  const setup = setUp(route, kind);
  const road = ROADS[0];
  // Stopped as it removes the earlier file, the new one at its name.
  const stopAt = {program: 'node', kind: 'unlink', nth: 1,
                  pattern: `^${setup.folder.replace(/[.]/g, '\\.')}/\\.[^/]*\\.earlier-[^/]*$`};
  const host = await shimmedHost(road, shims.crash, {...hostOptions(route, setup, shims), trace: undefined, stopAt,
                                                      steps: [kind.step(setup.output)]});
  assert.ok(host.stopped, `the host reached the removal of the earlier file: ${JSON.stringify(host.answers)}`);
  await killAll(host);
  // The sweep the killed host started when it loaded the module may have
  // removed the aside copy already; it must not have put it back.
  const aside = hidden(setup.folder).filter((n) => /\.earlier-/.test(n));
  assert.ok(aside.length <= 1, `the earlier file moved aside: ${hidden(setup.folder)}`);
  const newSum = md5(setup.output);
  assert.notEqual(newSum, setup.earlier, 'the new photo has the name');
  // The user tidies the new photo away before the next start.
  const moved = path.join(setup.folder, 'kept by the user.jpg');
  fs.renameSync(setup.output, moved);
  const log = await nextStart(road, setup.home, () => hidden(setup.folder).length === 0 &&
                              records(setup.cache).length === 0, {ms: 6000});
  assert.ok(!fs.existsSync(setup.output), `the earlier photo was put back at the name: ${log}`);
  assert.equal(md5(moved), newSum, 'the user\'s moved photo');
  assert.deepEqual(hidden(setup.folder), [], 'the aside copy went');
  assert.deepEqual(records(setup.cache), []);
});
