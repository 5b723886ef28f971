'use strict';
// Storage that comes and goes around a killed host never hides the user's
// file, judged after the next start (a new host loading the module, which
// sweeps) by md5, ffprobe and listings of the output's folder and of the
// cache folder's records:
// - power cuts (a loop-mounted XFS shut down without flushing) at each
//   sync, rename and removal of a conversion over an earlier output and of
//   a photo whose earlier file is moved aside, the output's folder seen
//   through a FUSE layer (support/renumber_fs.c) that is mounted again
//   afterwards under other inode numbers (and the device number the kernel
//   gives it then, the earlier one or not): the name holds the whole
//   earlier or the whole new file, nothing stays hidden, the earlier file
//   is put back after a cut between the two renames;
// - a drive unmounted at the next start and back later: its leftover is
//   swept once it is back, its record kept meanwhile;
// - a card swapped for another at the same path (two exFAT images, each
//   with its own serial, on loop devices; two FAT images through fusefat,
//   which no id tells apart): the record waits while the other card is in,
//   and its leftover goes once its own card is back;
// - the machine renamed (a new host name in a UTS namespace): its killed
//   host's leftover is swept;
// - another machine with the same host name and home (its own machine id
//   and process namespace): its live file and record stay, and its job
//   completes.
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const {spawnSync} = require('node:child_process');

const {conversionRoads, renameRefuser} = require('./support/lathe');
const {crashFixtures, crashShim, exists, inPlace, hidden, judge, killAll, md5, moveStep, nextStart, records, shimmedHost, sleep, standing,
       stepsOf} = require('./support/crash_steps');

const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'lathe-remounts-'));
fs.chmodSync(dir, 0o755);
const file = (name) => path.join(dir, name);
const isRoot = process.getuid() === 0;
process.umask(0o022);

// Mounts this file made, unmounted (newest first) when its tests end.
const mounts = [];
test.after(async () => {
  for (const at of mounts.reverse()) await unmount(at);
  fs.rmSync(dir, {recursive: true, force: true});
});
const sh = (cmd, args) => spawnSync(cmd, args, {encoding: 'utf8'});
// By the kernel's table: a file system shut down answers every stat with
// EIO, which `mountpoint` takes for "not mounted".
const mounted = (at) => fs.readFileSync('/proc/mounts', 'utf8').split('\n')
    .some((l) => l.split(' ')[1] === at.replace(/ /g, '\\040'));
async function unmount(at) {
  for (let i = 0; i < 100; ++i) {
    if (!mounted(at)) return true;
    sh('umount', [at]);
    await sleep(50);
  }
  sh('umount', ['-l', at]);
  return false;
}

const {convert, convertPhoto, isConverted, earlierVideo, earlierPhoto} = crashFixtures(file);
const ROADS = conversionRoads(dir);
const completed = (answer) => answer && (answer.job_status === 'STATUS_COMPLETED' ||
                                         (answer.job_status === undefined && answer.status && answer.status.success));

// support/renumber_fs.c built into `dir` once; null without a C compiler
// or FUSE's headers.
let renumberFs;
function renumberFsProgram() {
  if (renumberFs !== undefined) return renumberFs;
  const program = file('renumber_fs');
  const flags = sh('pkg-config', ['--cflags', '--libs', 'fuse3']);
  const built = flags.status === 0 && sh('cc', ['-O1', '-o', program, path.join(__dirname, 'support', 'renumber_fs.c'),
                                                ...flags.stdout.trim().split(/\s+/)]).status === 0;
  renumberFs = built ? program : null;
  return renumberFs;
}

// A FUSE view of `backing` at `at` that numbers its inodes anew (each
// mount with a salt of its own): its device number, which the kernel may
// give again after an unmount, or not, as other mounts on the machine come
// and go; {failed: why} when it cannot be mounted.
let salt = 0;
async function view(backing, at) {
  fs.mkdirSync(at, {recursive: true});
  const started = sh(renumberFsProgram(), [backing, at, String(++salt)]);
  if (started.error || started.status !== 0) return {failed: `renumber_fs: ${started.error || started.stderr}`};
  mounts.push(at);
  try {
    return fs.statSync(at).dev;
  } catch (e) {
    // The disk below failed its log replay (the kernel's log says why).
    return {failed: `${at}: ${e.message}`};
  }
}
const viewed = (device) => typeof device === 'number';
// The kernel's device number of the mount at `at` ("0:NN" in mountinfo),
// read without a call to its file system, which may be shut down.
function mountDevice(at) {
  const line = fs.readFileSync('/proc/self/mountinfo', 'utf8').split('\n')
      .find((l) => l.split(' ')[4] === at.replace(/ /g, '\\040'));
  return line ? line.split(' ')[2] : null;
}
// Unmounts the view at `at`, and ends its FUSE connection: a process
// elsewhere that made a mount namespace of its own meanwhile (unshare, a
// container) holds a copy of the mount, which would keep the view's
// program running and the disk below it busy.
async function unview(at) {
  const device = mountDevice(at);
  for (let i = 0; i < 100 && mounted(at); ++i) {
    sh('fusermount3', ['-u', at]);
    if (mounted(at)) await sleep(50);
  }
  if (device && device.startsWith('0:')) {
    try {
      fs.writeFileSync(`/sys/fs/fuse/connections/${device.slice(2)}/abort`, '1');
    } catch {}
  }
  return !mounted(at);
}

function shims(t) {
  if (!isRoot) {
    t.skip('needs root to mount and to stop and kill hosts');
    return null;
  }
  const found = {crash: crashShim(dir), refuser: renameRefuser(dir)};
  if (!found.crash || !found.refuser) {
    t.skip('no C compiler to build the test shims');
    return null;
  }
  if (!renumberFsProgram()) {
    t.skip('cannot build support/renumber_fs.c (scripts/packages.txt lists libfuse3-dev)');
    return null;
  }
  return found;
}

// Mounts the XFS in `image` at `where` through a loop device of its own: a
// process elsewhere that made a mount namespace of its own meanwhile holds
// a copy of the earlier mount, whose file system, shut down, lives on with
// its loop device; a new device reads the image afresh (nouuid: beside
// that earlier one). The device goes once unmounted. The mount's status.
function mountImage(image, where) {
  const loop = sh('losetup', ['--find', '--show', image]);
  if (loop.status !== 0) return loop;
  const device = loop.stdout.trim();
  const r = sh('mount', ['-o', 'nouuid', device, where]);
  // Detached now where the mount failed, else once it is unmounted.
  sh('losetup', ['-d', device]);
  return r;
}

// A loop-mounted XFS at `where`, or why there is none.
function xfs(where) {
  const image = `${where}.img`;
  fs.mkdirSync(where, {recursive: true});
  let r = sh('truncate', ['-s', '320M', image]);
  if (r.status === 0) r = sh('mkfs.xfs', ['-q', image]);
  if (r.status === 0) r = mountImage(image, where);
  if (r.status !== 0) return {why: (r.stderr || String(r.error || 'mkfs.xfs or mount failed')).trim().split('\n')[0]};
  mounts.push(where);
  return {where, image};
}

const POWER_CUT_ROUTES = [
  {name: 'a conversion over an earlier output', step: convert, output: 'out.mp4', earlier: earlierVideo,
   isNew: () => isConverted, roads: ROADS},
  {name: 'a photo over an earlier photo, moved aside', step: convertPhoto, output: 'eye.jpg', aside: true,
   earlier: earlierPhoto, isNew: (sum) => (p) => md5(p) === sum, roads: ROADS.slice(0, 1)},
];

// Each route and road on disks of their own (its cuts shared out among
// two, each cut on one disk after the other): side by side, each cut in a
// place of its own (inPlace), as many at once as the machine has cores.
test.describe('power cuts', {concurrency: true}, () => {
  for (const route of POWER_CUT_ROUTES) {
    for (const road of route.roads) {
      test(`${route.name} (${road.name}): a power cut at each sync, rename or removal, then a remount under other inode numbers, leaves a whole file at the name and nothing hidden`, async (t) => {
        const found = shims(t);
        if (!found) return;
        const tag = `${POWER_CUT_ROUTES.indexOf(route)}-${road.fallback ? 'engine' : 'job'}`;
        // A loop-mounted XFS seen through a view at `${where}-view`, or why
        // there is none.
        const disk = async (name) => {
          const made = xfs(file(name));
          if (!made.where) return {why: `no loop-mounted XFS here: ${made.why}`};
          const data = path.join(made.where, 'data');
          fs.mkdirSync(data);
          const viewAt = `${made.where}-view`;
          if (!viewed(await view(data, viewAt))) return {why: 'FUSE cannot mount here'};
          return {...made, data, viewAt};
        };
        const first = await disk(`xfs-${tag}`);
        if (!first.where) return t.skip(first.why);
        let runs = 0;
        const setUp = ({where, viewAt}) => {
          const n = ++runs;
          const folder = path.join(viewAt, `${route.aside ? 'noreplace-' : ''}case-${n}`);
          const home = path.join(where, 'homes', String(n));
          const scratch = path.join(dir, `scratch-${path.basename(where)}-${n}`);
          for (const f of [folder, home, scratch]) fs.mkdirSync(f, {recursive: true});
          const output = path.join(folder, route.output);
          fs.copyFileSync(route.earlier, output);
          // The folder and the earlier file are on the disk before the job
          // starts (a sync through the view reaches no further than it).
          sh('sync', ['-f', where]);
          return {folder, home, output, cache: path.join(home, '.cache', 'DIOPTRA Lathe'), earlier: md5(output),
                  trace: path.join(scratch, 'trace'), mark: path.join(scratch, 'mark')};
        };
        const options = (s) => ({home: s.home, roots: [s.folder, s.home], mark: s.mark,
                                 env: route.aside ? {LD_PRELOAD: found.refuser} : {}});

        const traced = setUp(first);
        const done = await inPlace(() => shimmedHost(road, found.crash, {...options(traced), trace: traced.trace,
                                                                         steps: [route.step(traced.output)]}));
        assert.ok(completed(done.answers[0]), `the traced run: ${JSON.stringify(done.answers)}\n${done.log}`);
        const isNew = route.isNew(md5(traced.output));
        assert.ok(isNew(traced.output));
        // The route's own line: a run without it took another route.
        if (route.aside) {
          assert.match(done.log, /the earlier file is moved aside first/, `the traced run moved the earlier file aside:\n${done.log}`);
        } else {
          assert.doesNotMatch(done.log, /moved aside|Copying the finished file/, `the traced run renamed over the earlier file:\n${done.log}`);
        }
        const cuts = stepsOf(traced.trace, traced).filter((s) => ['sync', 'rename', 'unlink'].includes(s.kind));
        assert.ok(cuts.length > 0, 'the trace shows syncs and renames');
        const second = await disk(`xfs-${tag}-2`);
        assert.ok(second.where, second.why);

        // One cut on `on` (which it shuts down and mounts again): what is
        // wrong, or null.
        const cut = async (step, on) => {
          const {where, image, data, viewAt} = on;
          const setup = setUp(on);
          const stopAt = moveStep(step, traced, setup);
          const host = await shimmedHost(road, found.crash, {...options(setup), stopAt,
                                                             steps: [route.step(setup.output)]});
          if (!host.stopped) return `${step.name}: never reached (${JSON.stringify(host.answers)})`;
          const numbers = (p) => [fs.statSync(viewAt).dev, fs.statSync(p).ino];
          const earlierNumbers = numbers(setup.folder);
          assert.equal(sh('xfs_io', ['-x', '-c', 'shutdown', where]).status, 0, `${step.name}: shut down`);
          await killAll(host);
          assert.ok(await unview(viewAt), `${step.name}: the view unmounted`);
          assert.ok(await unmount(where), `${step.name}: the disk unmounted`);
          const remounted = mountImage(image, where);
          assert.equal(remounted.status, 0, `${step.name}: mounted again: ${remounted.stderr}`);
          // A loaded machine may refuse a mount for a moment: mounted again
          // until the view is there. Whatever device number it then has, its
          // inode numbers are new.
          let back = null;
          for (let attempt = 0; attempt < 5 && !viewed(back); ++attempt) {
            back = await view(data, viewAt);
            if (!viewed(back)) {
              await unview(viewAt);
              await sleep(200);
            }
          }
          assert.ok(viewed(back), `${step.name}: the view mounted again (${back && back.failed})`);
          const now = numbers(setup.folder);
          assert.ok(now[1] !== earlierNumbers[1], `${step.name}: the view came back under other inode numbers (${earlierNumbers} -> ${now})`);
          const before = standing(setup.output, {earlier: setup.earlier, isNew});
          const log = await nextStart(road, setup.home);
          // A sweep the killed host started may have acted meanwhile: its log is
          // the killed host's.
          const wrong = judge(setup, {earlier: true, isNew, before, log: host.log() + log});
          return wrong && `${step.name}: ${wrong}`;
        };
        // Each disk takes the next cut once its last one is judged.
        const failures = [];
        let next = 0;
        await Promise.all([first, second].map(async (on) => {
          while (next < cuts.length) {
            const step = cuts[next++];
            const wrong = await inPlace(() => cut(step, on));
            if (wrong) failures.push(wrong);
          }
        }));
        assert.deepEqual(failures, [], `${failures.length} of ${cuts.length} cuts`);
      });
    }
  }
});

// A conversion to a new name in `folder`, its host stopped once the whole
// partial file is written (at its sync; `at`: another kind of call on it)
// and killed there, or left stopped (`keep`): the host, and the partial
// file it leaves.
async function leftover(road, crash, folder, home, {wrap = [], keep = false, at = 'sync'} = {}) {
  const scratch = fs.mkdtempSync(path.join(dir, 'scratch-'));
  const stopAt = {program: '*', kind: at, nth: 1,
                  pattern: `^${folder.replace(/[.]/g, '\\.')}/\\.[^/]*\\.partial-[^/]*$`};
  const host = await shimmedHost(road, crash, {home, roots: [folder, home], mark: path.join(scratch, 'mark'), stopAt,
                                               steps: [convert(path.join(folder, 'out.mp4'))], wrap});
  assert.ok(host.stopped, `the host stopped at the partial file's ${at}: ${JSON.stringify(host.answers)} ${host.log}`);
  if (!keep) await killAll(host);
  const partials = hidden(folder);
  assert.equal(partials.length, 1, `the partial file: ${partials}\n${host.log()}`);
  return {host, partial: path.join(folder, partials[0])};
}
const cacheOf = (home) => path.join(home, '.cache', 'DIOPTRA Lathe');
const inUts = (name) => ['unshare', '--uts', 'sh', '-c', `hostname ${name} && exec "$@"`, 'sh'];
const unshareWorks = () => sh('unshare', ['--uts', '--pid', '--fork', '--mount', 'true']).status === 0;

// Two cards inserted in turn at one path through FUSE, each with its own
// volume serial: exFAT cards on loop devices of their own (exfat-fuse names
// the device, whose boot sector tells one card from the other), and FAT
// images through fusefat, whose mounts all have the source "fusefat" and an
// anonymous device, so that nothing tells the cards apart. A slot of
// `name` at `at`: insert(n) mounts card n (false where it cannot), serial(n)
// is blkid's, remove() lets go of what it made; `why` says why there is
// none.
const blkidSerial = (of) => sh('blkid', ['-o', 'value', '-s', 'UUID', of]).stdout.trim();
const CARDS = [
  {name: 'exFAT cards on loop devices through exfat-fuse', tag: 'exfat', roads: ROADS,
   slot: (at, name) => {
     const loops = [];
     const remove = () => loops.forEach((l) => sh('losetup', ['-d', l]));
     for (const n of [1, 2]) {
       const image = file(`${name}-${n}.img`);
       let r = sh('truncate', ['-s', '16M', image]);
       if (r.status === 0) r = sh('mkfs.exfat', [image]);
       if (r.status === 0) r = sh('losetup', ['--find', '--show', image]);
       if (r.status !== 0) return {remove, why: `no exFAT card on a loop device here: ${(r.stderr || String(r.error)).trim()}`};
       loops.push(r.stdout.trim());
     }
     return {remove, insert: (n) => sh('mount.exfat-fuse', [loops[n], at]).status === 0, serial: (n) => blkidSerial(loops[n])};
   }},
  // One road: what settles the record is the same on both.
  {name: 'FAT images through fusefat', tag: 'fat', roads: ROADS.slice(0, 1),
   slot: (at, name) => {
     const images = [1, 2].map((n) => file(`${name}-${n}.img`));
     for (const image of images) {
       let r = sh('truncate', ['-s', '16M', image]);
       if (r.status === 0) r = sh('mkfs.vfat', [image]);
       if (r.status !== 0) return {remove: () => {}, why: `no FAT image here (dosfstools): ${(r.stderr || String(r.error)).trim()}`};
     }
     return {remove: () => {}, insert: (n) => sh('fusefat', ['-o', 'rw+', images[n], at]).status === 0,
             serial: (n) => blkidSerial(images[n])};
   }},
];

for (const road of ROADS) {
  const tag = road.fallback ? 'engine' : 'job';

  test(`${road.name}: a drive unmounted at the next start keeps its record; once back, its leftover goes`, async (t) => {
    const found = shims(t);
    if (!found) return;
    const backing = file(`drive-${tag}`);
    fs.mkdirSync(path.join(backing, 'videos'), {recursive: true});
    const drive = file(`media-${tag}`);
    if (!viewed(await view(backing, drive))) return t.skip('FUSE cannot mount here');
    const folder = path.join(drive, 'videos');
    const home = file(`home-drive-${tag}`);
    fs.mkdirSync(home);
    const {partial} = await leftover(road, found.crash, folder, home);
    const kept = records(cacheOf(home));
    assert.equal(kept.length, 1, `the killed host's record: ${kept}`);

    assert.ok(await unview(drive), 'the drive unmounted');
    assert.ok(!exists(folder), 'the output\'s folder is gone with the drive');
    const away = await nextStart(road, home);
    assert.deepEqual(records(cacheOf(home)), kept, `the record waits for the drive: ${away}`);

    const device = await view(backing, drive);
    assert.ok(viewed(device), `the drive is back: ${device && device.failed}`);
    assert.ok(exists(partial), 'the leftover is still on the drive');
    const back = await nextStart(road, home);
    assert.deepEqual(hidden(folder), [], `the leftover went once the drive was back: ${back}`);
    assert.deepEqual(records(cacheOf(home)), []);
    assert.ok(!exists(path.join(folder, 'out.mp4')), 'nothing at the name');
    assert.ok(await unview(drive));
  });

  for (const card of CARDS.filter((c) => c.roads.includes(road))) {
    test(`${road.name}: a card swapped for another at the same path (${card.name}) keeps its record; with the card back, its leftover goes`, async (t) => {
      const found = shims(t);
      if (!found) return;
      const at = file(`card-${card.tag}-${tag}`);
      fs.mkdirSync(at);
      const slot = card.slot(at, `card-${card.tag}-${tag}`);
      const eject = async () => {
        for (let i = 0; i < 100 && mounted(at); ++i) {
          sh('fusermount', ['-u', at]);
          if (mounted(at)) await sleep(50);
        }
        return !mounted(at);
      };
      const insert = async (n) => {
        assert.ok(await eject(), 'the card in the slot ejected');
        return slot.insert(n) && mounted(at);
      };
      t.after(async () => {
        await eject();
        slot.remove();
      });
      if (slot.why) return t.skip(slot.why);
      if (!(await insert(0))) return t.skip(`cannot mount ${card.name} here`);
      assert.notEqual(slot.serial(0), slot.serial(1), 'two cards, each its own serial (blkid)');
      const folder = path.join(at, 'DCIM');
      fs.mkdirSync(folder);
      const home = file(`home-card-${card.tag}-${tag}`);
      fs.mkdirSync(home);
      const {partial} = await leftover(road, found.crash, folder, home);
      const kept = records(cacheOf(home));
      assert.equal(kept.length, 1, `the killed host's record: ${kept}`);

      // The other card, with its own DCIM folder and files.
      assert.ok(await insert(1), 'the other card in');
      fs.mkdirSync(folder);
      fs.writeFileSync(path.join(folder, 'IMG_0001.JPG'), 'the other card\'s photo');
      const other = await nextStart(road, home);
      assert.deepEqual(records(cacheOf(home)), kept, `the record waits for its own card: ${other}`);
      assert.deepEqual(fs.readdirSync(folder), ['IMG_0001.JPG']);

      assert.ok(await insert(0), 'the first card back');
      assert.ok(exists(partial), 'the leftover is still on the first card');
      const back = await nextStart(road, home);
      assert.deepEqual(hidden(folder), [], `the leftover went once its card was back: ${back}`);
      assert.deepEqual(records(cacheOf(home)), []);
      assert.ok(!exists(path.join(folder, 'out.mp4')), 'nothing at the name');
    });
  }

  test(`${road.name}: a killed host's leftover goes at the next start after the machine was renamed`, async (t) => {
    const found = shims(t);
    if (!found) return;
    if (!unshareWorks()) return t.skip('unshare cannot make namespaces here');
    const folder = file(`renamed-${tag}`);
    const home = file(`home-renamed-${tag}`);
    for (const f of [folder, home]) fs.mkdirSync(f);
    await leftover(road, found.crash, folder, home, {wrap: inUts('lathe-before')});
    const log = await nextStart(road, home, {wrap: inUts('lathe-after')});
    assert.deepEqual(hidden(folder), [], `the leftover of the machine under its earlier name: ${log}`);
    assert.deepEqual(records(cacheOf(home)), []);
  });

  test(`${road.name}: another machine's live file and record stay though it has the same host name and home`, async (t) => {
    const found = shims(t);
    if (!found) return;
    if (!unshareWorks()) return t.skip('unshare cannot make namespaces here');
    const folder = file(`shared-${tag}`);
    const home = file(`home-shared-${tag}`);
    for (const f of [folder, home]) fs.mkdirSync(f);
    // The other machine: its own machine id, process numbers and host name.
    const id = file(`machine-id-${tag}`);
    fs.writeFileSync(id, `${require('node:crypto').randomBytes(16).toString('hex')}\n`);
    // The host is not the namespace's first process, which ignores the
    // stop signal.
    const other = ['unshare', '--pid', '--fork', '--mount', '--uts', 'sh', '-c',
                   `mount --bind ${id} /etc/machine-id && hostname lathe-shared && "$@"; exit $?`, 'sh'];
    const {host, partial} = await leftover(road, found.crash, folder, home, {wrap: other, keep: true});
    try {
      const ino = fs.statSync(partial).ino;
      const theirs = records(cacheOf(home));
      assert.equal(theirs.length, 1, `the other machine's record: ${theirs}`);
      // This machine, by the same name, starts with the same home.
      const log = await nextStart(road, home, {wrap: inUts('lathe-shared')});
      assert.ok(exists(partial) && fs.statSync(partial).ino === ino, `the other machine's live file stays: ${log}`);
      assert.deepEqual(records(cacheOf(home)), theirs, 'and its record');
      // The other machine goes on and completes its job.
      process.kill(host.stopped, 'SIGCONT');
      await host.ended;
      assert.ok(completed(host.answers()[0]), `the other machine's job: ${JSON.stringify(host.answers())} ${host.log()}`);
      assert.ok(isConverted(path.join(folder, 'out.mp4')), host.log());
      assert.deepEqual(hidden(folder), []);
      assert.deepEqual(records(cacheOf(home)), []);
    } finally {
      await killAll(host);
    }
  });
}

// What the user does to the output's folder while the job writes into it,
// and what the job's end then shows.
const FOLDER_CHANGES = [
  {name: 'renamed', change: (folder) => fs.renameSync(folder, `${folder}-tidied`),
   check: (folder, answer, log) => {
     const moved = `${folder}-tidied`;
     assert.equal(answer.job_status, 'STATUS_COMPLETED', `${JSON.stringify(answer)} ${log}`);
     assert.ok(isConverted(path.join(moved, 'out.mp4')), 'the renamed folder received the output');
     assert.deepEqual(hidden(moved), [], 'nothing hidden beside it');
   }},
  {name: 'removed', change: (folder) => fs.rmSync(folder, {recursive: true}),
   check: (folder, answer, log, cache) => {
     assert.equal(answer.job_status, 'STATUS_FAILED', `${JSON.stringify(answer)} ${log}`);
     const detail = answer.status.error_detail;
     assert.ok(detail.includes(folder), `the message names the folder: ${detail}`);
     const kept = fs.readdirSync(cache).filter((n) => !/record/.test(n) && !n.startsWith('.'))
         .map((n) => path.join(cache, n));
     assert.equal(kept.length, 1, `the finished file kept in the cache folder: ${fs.readdirSync(cache)}`);
     assert.ok(isConverted(kept[0]), 'whole');
     assert.ok(detail.includes(kept[0]), `the message names where it is kept: ${detail}`);
     assert.deepEqual(records(cache), []);
   }},
];

for (const road of ROADS) {
  const tag = road.fallback ? 'engine' : 'job';
  for (const c of FOLDER_CHANGES) {
    test(`${road.name}: the output's folder ${c.name} while the job writes`, async (t) => {
      if (!isRoot) return t.skip('needs root to stop hosts at a step');
      const crash = crashShim(dir);
      if (!crash) return t.skip('no C compiler to build the test shim');
      const folder = file(`folder-${c.name}-${tag}`);
      const home = file(`home-folder-${c.name}-${tag}`);
      for (const f of [folder, home]) fs.mkdirSync(f);
      // Held at its first write into the partial file while the user acts.
      const {host} = await leftover(road, crash, folder, home, {keep: true, at: 'write'});
      c.change(folder);
      process.kill(host.stopped, 'SIGCONT');
      await host.ended;
      c.check(folder, host.answers()[0], host.log(), cacheOf(home));
    });
  }
}

for (const road of ROADS) {
  test(`${road.name}: a record the next start cannot read is set aside with its path logged, and the file it may name stays`, async (t) => {
    if (!isRoot) return t.skip('needs root for the hosts the other tests start');
    const tag = road.fallback ? 'engine' : 'job';
    const folder = file(`unreadable-${tag}`);
    const home = file(`home-unreadable-${tag}`);
    const cache = cacheOf(home);
    for (const f of [folder, cache]) fs.mkdirSync(f, {recursive: true});
    const partial = path.join(folder, '.out.mp4.partial-AbCdEf.mp4');
    fs.writeFileSync(partial, 'what a killed host left\n');
    const bad = {
      garbage: (p) => fs.writeFileSync(p, require('node:crypto').randomBytes(200)),
      cut: (p) => fs.writeFileSync(p, `DIOPTRA Lathe file record 1\nkind temporary\npath ${partial}\n`),
      link: (p) => fs.symlinkSync(path.join(cache, 'elsewhere'), p),
      folder: (p) => fs.mkdirSync(p),
    };
    const names = Object.keys(bad).map((kind, i) => {
      const p = path.join(cache, `file-record-Bad${i}zz`);
      bad[kind](p);
      return p;
    });
    const log = await nextStart(road, home);
    for (const p of names) {
      // Once, by the sweep that set it aside (two sweeps that met it at
      // once may both say so), under a name no sweep reads again.
      const named = log.split(p).length - 1;
      assert.ok(named >= 1 && named <= (road.fallback ? 1 : 2), `${p} is named once in the log: ${log}`);
      assert.ok(!exists(p), `${p} is set aside`);
      const aside = path.join(path.dirname(p), `unreadable-${path.basename(p)}`);
      assert.ok(exists(aside), `${p} is kept as ${aside}`);
    }
    assert.ok(exists(partial), 'the file a cut record names stays');
  });
}
