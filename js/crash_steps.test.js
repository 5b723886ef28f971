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
// included; each route's traced run shows the route's own line in the
// engine's log. Further cases: a copy larger than one copy chunk killed
// before, during and after it (the job process alone, or the host); a job
// process killed after its rename; a kill while a record is written. The
// cases of every route run side by side, each in folders of its own.
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');

const {conversionRoads, dnxhrScaleRequest, renameRefuser} = require('./support/lathe');
const {crashFixtures, crashShim, hidden, inPlace, inPool, judge, killAll, killStopped, list, md5, moveStep, nextStart, records,
       literal, probedAs, shimmedHost, standing, stepsOf} = require('./support/crash_steps');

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
// Each route's own line in the engine's log: a run that does not show it
// took another route.
const ASIDE = /the earlier file is moved aside first/;
const COPY = /Copying the finished file over /;
const ROUTES = [
  {name: 'a conversion to a new name', kind: 'video', earlier: false},
  {name: 'a conversion over an earlier output', kind: 'video', earlier: true},
  {name: 'a conversion over an earlier output, moved aside', kind: 'video', earlier: true, aside: true},
  {name: 'a photo over an earlier photo, moved aside', kind: 'photo', earlier: true, aside: true, roads: 1},
  {name: 'a conversion copied over an earlier output', kind: 'video', earlier: true, copy: true},
  {name: 'a photo copied over an earlier photo', kind: 'photo', earlier: true, copy: true, roads: 1},
];
// Whether the log shows the route's own line, and no other route's.
function assertRoute(route, log) {
  for (const [line, taken] of [[ASIDE, route.aside], [COPY, route.copy]]) {
    if (taken) {
      assert.match(log, line, `the traced run took the route it names:\n${log}`);
    } else {
      assert.doesNotMatch(log, line, `the traced run took another route:\n${log}`);
    }
  }
}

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

// The traced run of `route` (one of ROUTES) on `road`, once for every test
// that reads its steps: its folders and how its host ended.
const tracedRuns = new Map();
function tracedRun(route, road, shims) {
  const key = `${ROUTES.indexOf(route)} ${road.name}`;
  if (!tracedRuns.has(key)) {
    const kind = KINDS[route.kind];
    const traced = setUp(route, kind);
    tracedRuns.set(key, inPlace(() => shimmedHost(road, shims.crash, {...hostOptions(route, traced, shims),
                                                                      steps: [kind.step(traced.output)]}))
        .then((done) => ({traced, done})));
  }
  return tracedRuns.get(key);
}

// Every test of this file side by side, their hosts in the places inPlace
// shares out.
test.describe('a host killed at each step', {concurrency: true}, () => {
  for (const route of ROUTES) {
    for (const road of ROADS.slice(0, route.roads || ROADS.length)) {
      test(`${route.name} (${road.name}): a kill at each step leaves a whole file at the name, nothing hidden after the next start`, async (t) => {
        if (!isRoot) return t.skip('needs root to stop and kill hosts of other users and to read their folders');
        const shims = {crash: crashShim(dir), refuser: renameRefuser(dir)};
        if (!shims.crash || !shims.refuser) return t.skip('no C compiler to build the test shims');
        const kind = KINDS[route.kind];

        // The traced run: it completes and leaves only the output.
        const {traced, done} = await tracedRun(route, road, shims);
        if (route.copy && done.answers.length === 0) return t.skip(`the unprivileged host did not run: ${done.log.slice(0, 300)}`);
        const answer = done.answers[0];
        assert.ok(answer && (answer.job_status === 'STATUS_COMPLETED' || (answer.status && answer.status.success)),
                  `the traced run: ${JSON.stringify(answer)}\n${done.log}`);
        const isNew = kind.isNew(md5(traced.output));
        assert.ok(isNew(traced.output), 'the traced run wrote the new file');
        assert.deepEqual(hidden(traced.folder), [], 'the traced run left nothing beside the output');
        assertRoute(route, done.log);
        const all = stepsOf(traced.trace, traced, {cut: route.copy});
        assert.ok(all.some((s) => s.path.includes(traced.output)), `the trace shows the output's name: ${all.map((s) => s.name)}`);

        // Each step in a folder and home of its own: independent, side by side.
        const failures = (await inPool(all, async (step) => {
          const setup = setUp(route, kind);
          const options = hostOptions(route, setup, shims);
          // The step as this run meets it: in its own folders.
          const stopAt = moveStep(step, traced, setup);
          const host = await shimmedHost(road, shims.crash, {...options, trace: undefined, stopAt,
                                                              steps: [kind.step(setup.output)]});
          if (!host.stopped) return `${step.name}: never reached (${JSON.stringify(host.answers)})`;
          await killAll(host);
          const before = standing(setup.output, {earlier: setup.earlier, isNew});
          const log = await nextStart(road, setup.home, {uid: options.uid});
          // A sweep the killed host started may have acted meanwhile: its log is
          // the killed host's.
          const wrong = judge(setup, {earlier: route.earlier, isNew, before, log: host.log() + log});
          return wrong && `${step.name}: ${wrong}\n  the next start's log: ${log.split('\n').filter((l) => /^[WE]\d/.test(l)).join('\n  ')}`;
        })).filter(Boolean);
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
    // In a place of its own, as each step of a route.
    await inPlace(async () => {
      // Stopped as it removes the earlier file, the new one at its name.
      // The photo call runs in the job process: whichever program removes it.
      const stopAt = {program: '*', kind: 'unlink', nth: 1,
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
      const log = await nextStart(road, setup.home);
      assert.ok(!fs.existsSync(setup.output), `the earlier photo was put back at the name: ${log}`);
      assert.equal(md5(moved), newSum, 'the user\'s moved photo');
      assert.deepEqual(hidden(setup.folder), [], 'the aside copy went');
      assert.deepEqual(records(setup.cache), []);
    });
  });

  // The hidden names under `folder`, its subfolders' too (the cache folder
  // lies in the home), as paths from it.
  function hiddenUnder(folder) {
    const found = [];
    const walk = (at, rel) => {
      for (const name of list(at)) {
        const p = path.join(at, name);
        const r = rel ? `${rel}/${name}` : name;
        const isFolder = fs.lstatSync(p).isDirectory();
        // The cache folder itself is hidden by its name; what is in it counts.
        if (name.startsWith('.') && !(isFolder && r === '.cache')) found.push(r);
        if (isFolder) walk(p, r);
      }
    };
    walk(folder, '');
    return found;
  }

  // A copy over an earlier output larger than the copy's 4 MiB chunk (DNxHR
  // HQ at 1024x1024, over 5 MiB), killed before its first write over the earlier
  // file, at its second write and after it (as the finished file goes): the
  // job process alone (its host goes on) or the host with it. After the next
  // start the name holds the whole earlier or the whole new file, and no copy
  // stays hidden in the output's folder, the home or the cache folder.
  const COPY_MOMENTS = [
    {name: 'before the copy', stop: (s) => ({kind: 'write', nth: 1, pattern: `^${literal(s.output)}$`})},
    {name: 'during the copy, at its second 4 MiB write', stop: (s) => ({kind: 'write', nth: 2, pattern: `^${literal(s.output)}$`})},
    {name: 'after the copy, as the finished file goes',
     stop: (s) => ({kind: 'unlink', nth: 1, pattern: `^${literal(s.cache)}/\\.[^/]*\\.partial-[^/]*$`})},
  ];
  const bigConvert = (output) => ({op: 'transcode', request: dnxhrScaleRequest(file('input.mp4'), output, 1024)});
  const isBig = probedAs((got) => got.width === 1024 && got.height === 1024 && got.frames === 12);

  for (const road of ROADS) {
    const targets = road.fallback ? ['the host'] : ['the job process', 'the host and its job process'];
    test(`a conversion copied over an earlier output, larger than one 4 MiB chunk (${road.name}): killed before, during and after the copy, the next start leaves a whole file at the name and no copy hidden anywhere`, async (t) => {
      if (!isRoot) return t.skip('needs root to stop and kill hosts of other users and to read their folders');
      const shims = {crash: crashShim(dir), refuser: renameRefuser(dir)};
      if (!shims.crash) return t.skip('no C compiler to build the test shims');
      const route = {earlier: true, copy: true};
      const kind = {name: 'out.mov', earlier: earlierVideo};
      const program = road.fallback ? 'node' : 'dioptra_lathe_job';
      const cases = COPY_MOMENTS.flatMap((moment) => targets.map((target) => ({moment, target})));
      const failures = (await inPool(cases, async ({moment, target}) => {
        const name = `${moment.name}, ${target} killed`;
        const setup = setUp(route, kind);
        const options = hostOptions(route, setup, shims);
        const stopAt = {program, ...moment.stop(setup)};
        const host = await shimmedHost(road, shims.crash, {...options, trace: undefined, stopAt,
                                                            steps: [bigConvert(setup.output)]});
        if (!host.stopped) return `${name}: never reached (${JSON.stringify(host.answers)} ${host.log.slice(-600)})`;
        let log = '';
        if (target === 'the job process') {
          log += (await killStopped(host)).log;
        } else {
          await killAll(host);
          log += host.log();
        }
        if (!COPY.test(log)) return `${name}: the copy route's line is not in the log:\n${log}`;
        log += await nextStart(road, setup.home, {uid: NOBODY});
        const after = standing(setup.output, {earlier: setup.earlier, isNew: isBig});
        const wrong = [];
        if (after !== 'earlier' && after !== 'new') wrong.push(`the name is ${after}`);
        const beside = hidden(setup.folder);
        if (beside.length) wrong.push(`hidden beside the output: ${beside.join(', ')}`);
        const inHome = hiddenUnder(setup.home);
        if (inHome.length) wrong.push(`hidden in the home: ${inHome.join(', ')}`);
        const left = records(setup.cache);
        if (left.length) wrong.push(`records left: ${left.join(', ')}`);
        return wrong.length ? `${name}: ${wrong.join('; ')}\n  the log: ${log.split('\n').filter((l) => /^[WE]\d/.test(l)).join('\n  ')}` : null;
      })).filter(Boolean);
      assert.deepEqual(failures, [], `${failures.length} of ${cases.length} cases`);
    });
  }

  // The steps of a traced conversion by the job process that follow its
  // rename onto the output: the folder's sync and the record's removal.
  test('a job process killed after its output took the name, as it syncs the folder or drops its record: the job completes', async (t) => {
    if (!isRoot) return t.skip('needs root to stop and kill hosts');
    const crash = crashShim(dir);
    if (!crash) return t.skip('no C compiler to build the test shim');
    // The traced run of a conversion over an earlier output.
    const route = ROUTES[1];
    const kind = KINDS.video;
    const road = ROADS[0];
    const {traced, done} = await tracedRun(route, road, {crash});
    assert.equal(done.answers[0] && done.answers[0].job_status, 'STATUS_COMPLETED', done.log);
    const steps = stepsOf(traced.trace, traced).filter((s) => s.program === 'dioptra_lathe_job');
    const renamed = steps.findIndex((s) => s.kind === 'rename' && s.path.endsWith(` -> ${traced.output}`));
    assert.ok(renamed >= 0, `the trace shows the rename onto the output: ${steps.map((s) => s.name)}`);
    const after = steps.slice(renamed + 1);
    const chosen = [after.find((s) => s.kind === 'sync' && s.path === traced.folder),
                    after.find((s) => s.kind === 'unlink' && /\/file-record-[^/]*$/.test(s.path))];
    assert.ok(chosen.every(Boolean), `the trace shows the folder's sync and the record's removal after the rename: ${after.map((s) => s.name)}`);
    const failures = (await inPool(chosen, async (step) => {
      const setup = setUp(route, kind);
      const stopAt = moveStep(step, traced, setup);
      const host = await shimmedHost(road, crash, {...hostOptions(route, setup, {}), trace: undefined, stopAt,
                                                    steps: [kind.step(setup.output)]});
      if (!host.stopped) return `${step.name}: never reached (${JSON.stringify(host.answers)})`;
      const {answers, log} = await killStopped(host);
      const wrong = [];
      const answer = answers[0] || {};
      if (answer.job_status !== 'STATUS_COMPLETED') {
        wrong.push(`the job's answer: ${answer.job_status} ${answer.status ? answer.status.error_detail : ''}`);
      }
      if (!isConverted(setup.output)) wrong.push('the new file does not hold the name');
      const next = await nextStart(road, setup.home);
      if (hidden(setup.folder).length) wrong.push(`hidden beside the output: ${hidden(setup.folder)}`);
      if (records(setup.cache).length) wrong.push(`records left: ${records(setup.cache)}`);
      return wrong.length ? `${step.name}: ${wrong.join('; ')}\n${log}${next}` : null;
    })).filter(Boolean);
    assert.deepEqual(failures, []);
  });

  // A kill while a record is written (the host and its job process, at each
  // write, cut in half, sync and publishing rename of a record of a
  // conversion to a new name): after the next start no record, whole or cut,
  // is left in the cache folder.
  for (const road of ROADS) {
    test(`${road.name}: a kill while a record is written leaves no cut or empty record once the next host has started`, async (t) => {
      if (!isRoot) return t.skip('needs root to stop and kill hosts');
      const crash = crashShim(dir);
      if (!crash) return t.skip('no C compiler to build the test shim');
      // The traced run of a conversion to a new name.
      const route = ROUTES[0];
      const kind = KINDS.video;
      const {traced, done} = await tracedRun(route, road, {crash});
      assert.equal(done.answers[0] && done.answers[0].job_status, 'STATUS_COMPLETED', done.log);
      // A record is written as an anonymous file, then given its name (or,
      // where the folder cannot make one, under a hidden name, then renamed).
      const writing = /\/(\.[^/]*record[^/]*|#\d+ \(deleted\))( ->|$)/;
      const steps = stepsOf(traced.trace, traced).filter((s) => writing.test(s.path))
          .flatMap((s) => (s.kind === 'write' ? [s, {...s, half: true, name: `${s.name}, cut in half`}] : [s]));
      assert.ok(steps.some((s) => s.kind === 'write'), `the trace shows records written: ${stepsOf(traced.trace, traced).map((s) => s.name)}`);
      const failures = (await inPool(steps, async (step) => {
        const setup = setUp(route, kind);
        const stopAt = moveStep(step, traced, setup);
        const host = await shimmedHost(road, crash, {...hostOptions(route, setup, {}), trace: undefined, stopAt,
                                                      steps: [kind.step(setup.output)]});
        if (!host.stopped) return `${step.name}: never reached`;
        await killAll(host);
        const cut = () => list(setup.cache).filter((n) => /record/.test(n));
        const log = await nextStart(road, setup.home);
        const left = cut().map((n) => `${n} (${fs.lstatSync(path.join(setup.cache, n)).size} bytes)`);
        return left.length ? `${step.name}: left in the cache folder: ${left.join(', ')}\n${log}` : null;
      })).filter(Boolean);
      assert.deepEqual(failures, [], `${failures.length} of ${steps.length} steps`);
    });
  }
});
