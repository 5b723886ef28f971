'use strict';
// The settings store through getUiConfig and setUiConfig, each scenario in a
// fresh process with its own temporary home.
const test = require('node:test');
const assert = require('node:assert/strict');
const crypto = require('node:crypto');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const {spawn, spawnSync} = require('node:child_process');
const {encode, decode} = require('./support/lathe');

function run(scenario, prepare) {
  const home = fs.mkdtempSync(path.join(os.tmpdir(), 'lathe-settings-'));
  const folder = path.join(home, '.config', 'DIOPTRA Lathe');
  if (prepare) prepare(folder);
  const env = {...process.env, HOME: home};
  delete env.XDG_CONFIG_HOME;
  const child = spawnSync(process.execPath, [path.join(__dirname, 'support', 'settings_child.js'), scenario],
                          {env, encoding: 'utf8', timeout: 180000});
  assert.equal(child.signal, null, 'the process exits by itself');
  assert.equal(child.status, 0, child.stderr);
  return {home, folder, result: JSON.parse(child.stdout.trim().split('\n').pop())};
}

test('two changes 0.1 s apart make one private file holding the second', () => {
  const {result} = run('debounce');
  assert.equal(result.first.status.success, true);
  assert.equal(result.afterSets, 0, 'nothing is written at once');
  assert.ok(result.written, 'the file appears');
  assert.ok(result.writtenAfterMs < 3000,
            `written ${result.writtenAfterMs} ms after the second change`);
  assert.equal(result.later, result.written, 'one write only');
  assert.equal(result.fileMode, 0o600);
  assert.equal(result.folderMode, 0o700);
  const config = decode('LatheConfig', Uint8Array.from(result.bytes));
  assert.equal(config.ui_config.directory_config.last_split_output, '/videos/split');
  assert.equal(config.ui_config.dialog_config, null, 'the second record replaced the first');
  for (const name of result.threads) {
    assert.ok(!name.startsWith('lt_api/') && !name.startsWith('lt_job/'),
              `settings calls start no API thread (saw ${name})`);
  }
});

test('a change made just before the process ends is not lost', () => {
  const {folder} = run('quick');
  const config = decode('LatheConfig', fs.readFileSync(path.join(folder, 'lathe.config')));
  assert.equal(config.ui_config.transcode_config.codec, 'VIDEO_CODEC_ID_DNXHR');
  // And the next process reads it back.
});

test('settings written by one process are read by the next', () => {
  const {home} = run('quick');
  const env = {...process.env, HOME: home};
  delete env.XDG_CONFIG_HOME;
  const child = spawnSync(process.execPath, [path.join(__dirname, 'support', 'settings_child.js'), 'read'],
                          {env, encoding: 'utf8', timeout: 180000});
  assert.equal(child.status, 0, child.stderr);
  const result = JSON.parse(child.stdout.trim().split('\n').pop());
  assert.equal(result.get.ui_config.transcode_config.codec, 'VIDEO_CODEC_ID_DNXHR');
});

test('a corrupt settings file gives defaults and is kept aside', () => {
  const garbage = [0x12, 0x7f, 0x01, 0x02];
  const {result} = run('read', (folder) => {
    fs.mkdirSync(folder, {recursive: true});
    fs.writeFileSync(path.join(folder, 'lathe.config'), Buffer.from(garbage));
  });
  assert.equal(result.get.status.success, true);
  assert.deepEqual(result.get.ui_config.dialog_config, null);
  assert.equal(result.exists, false);
  assert.deepEqual(result.bad, garbage);
});

test('without a settings file getUiConfig answers the defaults', () => {
  const {result} = run('read');
  assert.equal(result.get.status.success, true);
  assert.equal(result.get.ui_config.transcode_config, null);
  assert.equal(result.exists, false, 'reading creates no file');
});

// Hosts with a home of their own, as another user where permissions matter:
// the tests run as root, who may write anything.
const NOBODY = 65534;
const SELF = process.getuid();
// Only root may start a process as another user, or give a file away.
const NOT_ROOT = SELF !== 0 && 'acting as another user needs root';
const giveTo = (file, uid) => fs.chownSync(file, uid, uid === SELF ? process.getgid() : uid);
const base = fs.mkdtempSync(path.join(os.tmpdir(), 'lathe-settings-users-'));
fs.chmodSync(base, 0o755);
test.after(() => fs.rmSync(base, {recursive: true, force: true}));

// A new folder under `base` owned by `uid` (root when not given).
function folderOf(uid, mode = 0o700) {
  const dir = fs.mkdtempSync(path.join(base, 'home-'));
  fs.chmodSync(dir, mode);
  if (uid !== undefined) fs.chownSync(dir, uid, uid);
  return dir;
}

// Runs `scenario` in a host with exactly `env`'s HOME and XDG_CONFIG_HOME, as
// `uid` when given. Null when this machine cannot start a process as
// another user.
function host(scenario, env, uid) {
  const full = {...process.env, ...env};
  if (!env.XDG_CONFIG_HOME) delete full.XDG_CONFIG_HOME;
  const child = spawnSync(process.execPath, [path.join(__dirname, 'support', 'settings_child.js'), scenario],
                          {env: full, encoding: 'utf8', timeout: 180000, uid, gid: uid});
  if (child.error && child.error.code === 'EPERM') return null;
  assert.equal(child.error, undefined, String(child.error));
  assert.equal(child.signal, null, 'the process exits by itself');
  assert.equal(child.status, 0, child.stderr);
  return {stderr: child.stderr, result: JSON.parse(child.stdout.trim().split('\n').pop())};
}

// Everything a replacement, a rewrite or a change of owner or mode changes.
function fileState(file) {
  const st = fs.lstatSync(file);
  return {bytes: fs.readFileSync(file).toString('hex'), ino: st.ino, mode: st.mode, uid: st.uid, gid: st.gid,
          size: st.size, mtimeMs: st.mtimeMs, ctimeMs: st.ctimeMs};
}

const OLD_SETTINGS = encode('LatheConfig', {ui_config: {transcode_config: {codec: 'VIDEO_CODEC_ID_PRORES'}}});
const codecIn = (file) => decode('LatheConfig', fs.readFileSync(file)).ui_config.transcode_config.codec;

test('a settings file the user may not write is left as it was, with an error naming it', async (t) => {
  const cases = [
    {name: "the user's own read-only file (0444)", uid: NOBODY, owner: NOBODY, mode: 0o444},
    {name: "another user's file the user cannot read (root's, 0600)", uid: NOBODY, owner: 0, mode: 0o600},
    // chmod 0444 says "leave this file as it is"; root, who may override
    // permissions, respects that too.
    {name: "the host user's own read-only file (0444), root included", uid: undefined, owner: SELF, mode: 0o444},
  ];
  for (const c of cases) {
    await t.test(c.name, {skip: c.uid !== undefined && NOT_ROOT}, (t) => {
      const home = folderOf(c.uid);
      const folder = path.join(home, '.config', 'DIOPTRA Lathe');
      fs.mkdirSync(folder, {recursive: true, mode: 0o700});
      // The folders are the user's: a rename over the file would succeed.
      if (c.uid !== undefined) for (const dir of [path.dirname(folder), folder]) fs.chownSync(dir, c.uid, c.uid);
      const file = path.join(folder, 'lathe.config');
      fs.writeFileSync(file, OLD_SETTINGS);
      giveTo(file, c.owner);
      fs.chmodSync(file, c.mode);
      const before = fileState(file);

      const ran = host('quick', {HOME: home}, c.uid);
      if (!ran) { t.skip('cannot start a process as another user here'); return; }
      assert.deepEqual(fileState(file), before, 'byte for byte, same inode, owner, mode and times');
      assert.deepEqual(fs.readdirSync(folder), ['lathe.config'], 'no file left beside it');
      assert.ok(ran.stderr.includes(`Failed to write LatheConfig to file: ${file}: `), ran.stderr);
    });
  }
});

// A new home whose settings name is a link (`c.link`: its text, or a
// function of the home giving it) into the folder "dotfiles" of that home,
// through the link "hop" beside it when `c.hop` gives that one's text.
function linkedHome(c) {
  const home = folderOf();
  const folder = path.join(home, '.config', 'DIOPTRA Lathe');
  const dotfiles = path.join(home, 'dotfiles');
  fs.mkdirSync(folder, {recursive: true});
  fs.mkdirSync(dotfiles);
  const link = path.join(folder, 'lathe.config');
  const linkText = typeof c.link === 'function' ? c.link(home) : c.link;
  fs.symlinkSync(linkText, link);
  if (c.hop) fs.symlinkSync(c.hop(home), path.join(folder, 'hop'));
  return {home, folder, dotfiles, target: path.join(dotfiles, 'lathe.config'), link, linkText};
}

test('settings are written through a link to where the link points, the link kept', async (t) => {
  const cases = [
    {name: "a relative link to another user's file (0640)", link: '../../dotfiles/lathe.config',
     existing: {uid: NOBODY, mode: 0o640}, skip: NOT_ROOT},
    {name: 'a dangling link', link: (home) => path.join(home, 'dotfiles', 'lathe.config')},
    {name: 'a link to a link to a file', link: 'hop', hop: (home) => path.join(home, 'dotfiles', 'lathe.config'),
     existing: {uid: SELF, mode: 0o600}},
  ];
  for (const c of cases) {
    await t.test(c.name, {skip: c.skip}, () => {
      const {home, folder, dotfiles, target, link, linkText} = linkedHome(c);
      if (c.existing) {
        fs.writeFileSync(target, OLD_SETTINGS);
        giveTo(target, c.existing.uid);
        fs.chmodSync(target, c.existing.mode);
        assert.equal(codecIn(link), 'VIDEO_CODEC_ID_PRORES');
      }

      const {stderr} = host('quick', {HOME: home});
      assert.ok(!stderr.includes('Failed'), stderr);
      assert.ok(fs.lstatSync(link).isSymbolicLink(), 'the link is still a link');
      assert.equal(fs.readlinkSync(link), linkText, 'pointing where it pointed');
      assert.equal(codecIn(target), 'VIDEO_CODEC_ID_DNXHR', 'the target holds the new settings');
      const st = fs.statSync(target);
      assert.equal(st.mode & 0o7777, c.existing ? c.existing.mode : 0o600);
      assert.equal(st.uid, c.existing ? c.existing.uid : SELF);
      assert.deepEqual(fs.readdirSync(dotfiles), ['lathe.config'], 'no file left beside the target');
      assert.deepEqual(fs.readdirSync(folder).sort(), c.hop ? ['hop', 'lathe.config'] : ['lathe.config']);
    });
  }
});

test('loading the settings creates no folder; the first write creates them, private', () => {
  const home = folderOf();
  const fresh = path.join(home, 'fresh');
  const env = {HOME: home, XDG_CONFIG_HOME: path.join(fresh, 'config')};
  const {result: read} = host('read', env);
  assert.equal(read.get.status.success, true);
  assert.equal(fs.existsSync(fresh), false, 'a host that only read leaves no folder, even after its exit');

  const {result} = host('lazy', env);
  assert.equal(result.got.status.success, true);
  assert.equal(result.rootAfterGet, false, 'no folder right after getUiConfig');
  assert.equal(result.written, true, 'the write after setUiConfig makes the folders and the file');
  for (const dir of [fresh, env.XDG_CONFIG_HOME, path.join(env.XDG_CONFIG_HOME, 'DIOPTRA Lathe')]) {
    assert.equal(fs.statSync(dir).mode & 0o777, 0o700, dir);
  }
  const file = path.join(env.XDG_CONFIG_HOME, 'DIOPTRA Lathe', 'lathe.config');
  assert.equal(decode('LatheConfig', fs.readFileSync(file)).ui_config.directory_config.last_convert_output,
               '/videos/convert');
});

test('a settings folder that cannot be made is named in the error', async (t) => {
  // A folder of the test's that the user may enter but not write to.
  const locked = folderOf(undefined, 0o755);
  const cases = [
    {name: 'the configuration folder itself', configHome: path.join(locked, 'config'),
     refused: path.join(locked, 'config')},
    {name: 'a missing folder above it', configHome: path.join(locked, 'a', 'config'), refused: path.join(locked, 'a')},
  ];
  for (const c of cases) {
    await t.test(c.name, {skip: NOT_ROOT}, (t) => {
      const ran = host('quick', {HOME: folderOf(NOBODY), XDG_CONFIG_HOME: c.configHome}, NOBODY);
      if (!ran) { t.skip('cannot start a process as another user here'); return; }
      assert.ok(ran.stderr.includes(`Failed to create directory: ${c.refused}: Permission denied`), ran.stderr);
      assert.deepEqual(fs.readdirSync(locked), []);
    });
  }
});

// Judged by tools of their own: md5sum for the bytes, readlink for the link.
const md5sum = (file) => {
  const run = spawnSync('md5sum', [file], {encoding: 'utf8'});
  assert.equal(run.status, 0, run.stderr);
  return run.stdout.split(' ')[0];
};
const md5Of = (bytes) => crypto.createHash('md5').update(bytes).digest('hex');
const readlink = (link) => {
  const run = spawnSync('readlink', [link], {encoding: 'utf8'});
  assert.equal(run.status, 0, `${link} is a link: ${run.stderr}`);
  return run.stdout.replace(/\n$/, '');
};
// Bytes that do not parse as settings: a length past the end, a cut varint.
const DAMAGED = [Buffer.from([0x12, 0x7f, 0x01, 0x02]), Buffer.from([0x0a, 0xff])];

test('damaged settings behind a link are kept beside the file it leads to, every copy, the link kept', async (t) => {
  const cases = [
    {name: 'a relative link', link: '../../dotfiles/lathe.config'},
    {name: 'a link to an absolute link', link: 'hop', hop: (home) => path.join(home, 'dotfiles', 'lathe.config')},
  ];
  for (const c of cases) {
    await t.test(c.name, () => {
      const {home, folder, dotfiles, target, link, linkText} = linkedHome(c);
      const copies = ['lathe.config.bad', 'lathe.config.bad.2'];

      DAMAGED.forEach((bytes, i) => {
        fs.writeFileSync(target, bytes);
        const {result} = host('read', {HOME: home});
        assert.equal(result.get.status.success, true);
        assert.equal(result.get.ui_config.transcode_config, null, 'the defaults');
        assert.equal(result.get.ui_config.dialog_config, null, 'the defaults');
        assert.equal(readlink(link), linkText, 'the link kept');
        assert.deepEqual(fs.readdirSync(dotfiles).sort(), copies.slice(0, i + 1),
                         'moved aside beside its file, an earlier copy kept');
        for (let k = 0; k <= i; ++k) {
          assert.equal(md5sum(path.join(dotfiles, copies[k])), md5Of(DAMAGED[k]), copies[k]);
        }
      });

      const {stderr} = host('quick', {HOME: home});
      assert.ok(!stderr.includes('Failed to write'), stderr);
      assert.equal(readlink(link), linkText, 'still the same link after the write');
      assert.equal(codecIn(target), 'VIDEO_CODEC_ID_DNXHR', 'the new settings reach the file the link leads to');
      assert.deepEqual(fs.readdirSync(dotfiles).sort(), ['lathe.config', ...copies]);
      copies.forEach((copy, k) => assert.equal(md5sum(path.join(dotfiles, copy)), md5Of(DAMAGED[k]), copy));
      assert.deepEqual(fs.readdirSync(folder).sort(), c.hop ? ['hop', 'lathe.config'] : ['lathe.config']);
    });
  }
});

// What a move, a rewrite or a copy over an entry changes; a link by its text.
function entryState(file) {
  const st = fs.lstatSync(file);
  return {ino: st.ino, mode: st.mode, uid: st.uid, mtimeMs: st.mtimeMs, ctimeMs: st.ctimeMs,
          ...(st.isSymbolicLink() ? {link: readlink(file)} : {md5: md5sum(file)})};
}

test('damaged settings that cannot be moved aside are left as they were, the path and cause logged', async (t) => {
  const cases = [
    {name: 'behind a link into a folder the user may not write', uid: NOBODY, skip: NOT_ROOT,
     prepare(home, link) {
       // The test's own folder; the file in it is the user's.
       const dotfiles = path.join(home, 'dotfiles');
       fs.mkdirSync(dotfiles, {mode: 0o755});
       const target = path.join(dotfiles, 'lathe.config');
       fs.writeFileSync(target, DAMAGED[0]);
       giveTo(target, NOBODY);
       fs.chmodSync(target, 0o600);
       fs.symlinkSync(target, link);
       const real = fs.realpathSync(target);
       return {entries: [link, target],
               logged: [`Failed to keep unreadable settings ${real} aside: Permission denied`,
                        `Failed to write LatheConfig to file: ${link} (through the link to ${real}): ` +
                            'the unreadable settings there cannot be kept aside: Permission denied']};
     }},
    {name: 'a link that leads to itself', uid: undefined,
     prepare(home, link) {
       fs.symlinkSync(link, link);
       return {entries: [link],
               logged: [`Could not open ${link}: Too many levels of symbolic links`,
                        `Failed to write LatheConfig to file: ${link}: Too many levels of symbolic links`]};
     }},
  ];
  for (const c of cases) {
    await t.test(c.name, {skip: c.skip}, (t) => {
      const home = folderOf(c.uid);
      const folder = path.join(home, '.config', 'DIOPTRA Lathe');
      fs.mkdirSync(folder, {recursive: true, mode: 0o700});
      if (c.uid !== undefined) for (const dir of [path.dirname(folder), folder]) fs.chownSync(dir, c.uid, c.uid);
      const link = path.join(folder, 'lathe.config');
      const {entries, logged} = c.prepare(home, link);
      const before = entries.map((entry) => [entry, fs.readdirSync(path.dirname(entry)).sort(), entryState(entry)]);

      const ran = host('quick', {HOME: home}, c.uid);
      if (!ran) { t.skip('cannot start a process as another user here'); return; }
      for (const [entry, names, state] of before) {
        assert.deepEqual(entryState(entry), state, `${entry} as it was`);
        assert.deepEqual(fs.readdirSync(path.dirname(entry)).sort(), names, 'nothing beside it');
      }
      for (const line of logged) assert.ok(ran.stderr.includes(line), `${line}\nnot in\n${ran.stderr}`);
    });
  }
});

// The settings' last change is written at exit also once the session has
// written a file of its own (the files library then removes its temporary
// files at exit, after the settings are written through one of them).
test('a settings change made just before exit, after a photo was written, is there at the next start', () => {
  const {conversionRoads, stereoPhoto} = require('./support/lathe');
  const dir = fs.mkdtempSync(path.join(base, 'photo-'));
  const photo = stereoPhoto((name) => path.join(dir, name));
  for (const road of conversionRoads(dir)) {
    const home = folderOf();
    const eye = path.join(dir, `eye-${road.fallback ? 'engine' : 'job'}.jpg`);
    const script = `
      const {encode, decode} = require(${JSON.stringify(require.resolve('./support/lathe'))});
      const mod = require(${JSON.stringify(road.module)});
      mod.convertStereoPhoto(encode('ConvertStereoPhotoRequest', {input_file: ${JSON.stringify(photo)},
                                                                  output_file: ${JSON.stringify(eye)},
                                                                  jpeg_quality: 80}), (bytes) => {
        const answer = decode('ConvertStereoPhotoResponse', bytes);
        if (!answer.status.success) { console.error(JSON.stringify(answer)); process.exit(3); }
        mod.setUiConfig(encode('SetUiConfigRequest',
                               {ui_config: {transcode_config: {codec: 'VIDEO_CODEC_ID_DNXHR'}}}));
        process.exit(0);
      });`;
    const env = {...process.env, HOME: home};
    delete env.XDG_CONFIG_HOME;
    const child = spawnSync(process.execPath, ['-e', script], {env, encoding: 'utf8', timeout: 120000});
    assert.equal(child.status, 0, `${road.name}: ${child.stderr}`);
    const file = path.join(home, '.config', 'DIOPTRA Lathe', 'lathe.config');
    assert.ok(fs.existsSync(file), `${road.name}: the settings were written at exit: ${child.stderr}`);
    assert.equal(codecIn(file), 'VIDEO_CODEC_ID_DNXHR', road.name);
    const {result} = host('read', {HOME: home});
    assert.equal(result.get.ui_config.transcode_config.codec, 'VIDEO_CODEC_ID_DNXHR', `${road.name}: read back`);
    assert.ok(fs.statSync(eye).size > 0, `${road.name}: the photo`);
    assert.deepEqual(fs.readdirSync(dir).filter((n) => n.startsWith('.')), [], `${road.name}: nothing left beside`);
    assert.deepEqual(fs.readdirSync(path.dirname(file)).filter((n) => n !== 'lathe.config'), [],
                     `${road.name}: nothing left beside the settings`);
  }
});

// The settings folder on a share that stops answering (support/stall_fs.c):
// no settings call waits for it on the JavaScript thread, and the change
// made meanwhile reaches the file once it answers, the file's other fields
// kept.
test('settings on storage that stops answering: the calls answer at once, the change is written once it answers',
     (t) => require('./support/lathe').withStallingShare(t, base, 'stall', async ({mountpoint, backing, control}) => {
  const configHome = path.join(mountpoint, 'config');
  const folder = path.join(configHome, 'DIOPTRA Lathe');
  fs.mkdirSync(folder, {recursive: true, mode: 0o700});
  fs.writeFileSync(path.join(folder, 'lathe.config'),
                   encode('LatheConfig', {quenby_cookie: 'NID-kept',
                                          ui_config: {transcode_config: {codec: 'VIDEO_CODEC_ID_PRORES'}}}));
  const stored = path.join(backing, 'config', 'DIOPTRA Lathe', 'lathe.config');
  fs.writeFileSync(control, 'all');

  // The host lets the storage answer again once it has timed its calls; a
  // host whose calls wait for the storage is let go after 10 s.
  const letGo = spawn('sh', ['-c', 'sleep 10; rm -f "$0"', control], {stdio: 'ignore'});
  let result;
  try {
    ({result} = host('stalled', {HOME: folderOf(), XDG_CONFIG_HOME: configHome, SETTINGS_CONTROL: control,
                                 SETTINGS_BACKING: stored}));
  } finally {
    letGo.kill();
    fs.rmSync(control, {force: true});
  }
  const {first, setting, again} = result;
  // Storage that stopped answering is given a quarter of a second.
  assert.ok(first.ms < 1000, `the first getUiConfig took ${first.ms} ms`);
  assert.equal(first.answer.status.success, false, 'no settings to answer: never an empty record');
  assert.equal(first.answer.status.error_code, 'FILE_READ_ERROR');
  assert.match(first.answer.status.error_detail,
               new RegExp(`^Cannot read the settings file ${folder}/lathe.config: its storage did not answer`));
  assert.equal(first.answer.ui_config, null);
  assert.ok(setting.ms < 100, `setUiConfig took ${setting.ms} ms`);
  assert.equal(setting.answer.status.success, true);
  assert.ok(again.ms < 100, `the next getUiConfig took ${again.ms} ms`);
  assert.equal(again.answer.status.success, true);
  assert.equal(again.answer.ui_config.directory_config.last_convert_output, '/videos/stalled');

  const config = decode('LatheConfig', fs.readFileSync(stored));
  assert.equal(config.quenby_cookie, 'NID-kept', 'the file\'s other fields kept');
  assert.equal(config.ui_config.directory_config.last_convert_output, '/videos/stalled');
  assert.equal(config.ui_config.transcode_config, null, 'the record set replaced the loaded one whole');
}));

// Slow is not stopped: a settings folder whose storage answers each request
// late (a network home over a slow link) is read, and the first getUiConfig
// answers with what the file holds.
test('settings on storage that answers slowly: the first getUiConfig answers with them',
     (t) => require('./support/lathe').withStallingShare(t, base, 'slow', async ({mountpoint, control}) => {
  const configHome = path.join(mountpoint, 'config');
  const folder = path.join(configHome, 'DIOPTRA Lathe');
  fs.mkdirSync(folder, {recursive: true, mode: 0o700});
  fs.writeFileSync(path.join(folder, 'lathe.config'),
                   encode('LatheConfig', {ui_config: {transcode_config: {codec: 'VIDEO_CODEC_ID_PRORES'}}}));
  fs.writeFileSync(control, 'slow');
  let result;
  try {
    ({result} = host('read', {HOME: folderOf(), XDG_CONFIG_HOME: configHome}));
  } finally {
    fs.rmSync(control, {force: true});
  }
  assert.equal(result.get.status.success, true, `after ${result.getMs} ms: ${JSON.stringify(result.get.status)}`);
  assert.equal(result.get.ui_config.transcode_config.codec, 'VIDEO_CODEC_ID_PRORES');
}));

// A settings folder another user can change: the settings there may have
// been planted, and what is written there another may read.
test('settings in a folder that is not the user\'s own are neither read nor written; the user\'s own is', async (t) => {
  const cases = [
    {name: 'a folder its group may write', prepare: (folder) => fs.chmodSync(folder, 0o770)},
    {name: 'an ACL entry for another user', prepare: (folder) => {
      const set = spawnSync('setfacl', ['-m', `u:${NOBODY}:rwx`, folder], {encoding: 'utf8'});
      if (set.error || set.status !== 0) return 'setfacl cannot set an ACL here';
      const got = spawnSync('getfacl', ['-cpn', folder], {encoding: 'utf8'}).stdout;
      assert.match(got, new RegExp(`^user:${NOBODY}:rwx`, 'm'), got);
      return null;
    }},
    {name: 'a folder above it that another user may write', prepare: (folder) => fs.chmodSync(path.dirname(folder), 0o777)},
    {name: 'another user\'s folder', prepare: (folder) => fs.chownSync(folder, NOBODY, NOBODY), skip: NOT_ROOT},
    {name: 'the user\'s own folder', own: true, prepare: () => null},
  ];
  for (const c of cases) {
    await t.test(c.name, {skip: c.skip}, (t) => {
      const home = folderOf();
      const folder = path.join(home, '.config', 'DIOPTRA Lathe');
      fs.mkdirSync(folder, {recursive: true, mode: 0o700});
      const file = path.join(folder, 'lathe.config');
      fs.writeFileSync(file, encode('LatheConfig', {quenby_cookie: 'NID-planted',
                                                    ui_config: {transcode_config: {codec: 'VIDEO_CODEC_ID_PRORES'}}}));
      fs.chmodSync(file, 0o600);
      const skip = c.prepare(folder);
      if (skip) { t.skip(skip); return; }
      const before = fileState(file);

      const {result, stderr} = host('getSet', {HOME: home});
      assert.equal(result.got.status.success, true);
      assert.equal(result.set.status.success, true);
      const said = stderr.split('\n').filter((line) => line.includes(`The settings folder ${folder} is not the user's own`));
      if (c.own) {
        assert.equal(result.got.ui_config.transcode_config.codec, 'VIDEO_CODEC_ID_PRORES');
        assert.deepEqual(said, []);
        const config = decode('LatheConfig', fs.readFileSync(file));
        assert.equal(config.quenby_cookie, 'NID-planted');
        assert.equal(config.ui_config.transcode_config.codec, 'VIDEO_CODEC_ID_DNXHR');
        return;
      }
      assert.equal(result.got.ui_config.transcode_config, null, 'the planted settings are not used');
      assert.deepEqual(fileState(file), before, 'the file is not written');
      assert.deepEqual(fs.readdirSync(folder), ['lathe.config'], 'nothing beside it');
      assert.equal(said.length, 1, `said once:\n${stderr}`);
    });
  }
});

// On a network home every request is a round trip (80 ms each over a slow
// link): the load looks up each name on the way once, from the folders it
// proved the user's own, and reads the file through the folder it holds,
// instead of walking every path again from "/" at each step. The storage
// tells what it was asked (support/stall_fs.c), by the settings thread.
test('loading the settings asks a network home for each name on the way once',
     (t) => require('./support/lathe').withStallingShare(t, base, 'count', async ({mountpoint, control}) => {
  const configHome = path.join(mountpoint, 'config');
  const folder = path.join(configHome, 'DIOPTRA Lathe');
  fs.mkdirSync(folder, {recursive: true, mode: 0o700});
  fs.writeFileSync(path.join(folder, 'lathe.config'),
                   encode('LatheConfig', {ui_config: {transcode_config: {codec: 'VIDEO_CODEC_ID_PRORES'}}}));
  fs.writeFileSync(control, 'log');
  let result;
  try {
    ({result} = host('read', {HOME: folderOf(), XDG_CONFIG_HOME: configHome}));
  } finally {
    fs.rmSync(control, {force: true});
  }
  assert.equal(result.get.ui_config.transcode_config.codec, 'VIDEO_CODEC_ID_PRORES', 'the settings were read');
  const asked = fs.readFileSync(`${control}.log`, 'utf8').split('\n').filter((line) => / lt_conf\S*$/.test(line));
  assert.ok(asked.length > 0, 'the storage tells what the settings thread asked');
  // A name's lookup and its attributes; walking every path again from "/"
  // asked about "/config" eight times and 27 requests in all.
  const looks = new Map();
  for (const line of asked.filter((l) => l.startsWith('GetAttr /'))) {
    const name = line.split(' ').slice(1, -1).join(' ');
    looks.set(name, (looks.get(name) || 0) + 1);
  }
  for (const [name, count] of looks) assert.ok(count <= 2, `${name} asked about ${count} times:\n${asked.join('\n')}`);
  // Those of "/" and three names, then the file opened, read and closed.
  assert.ok(asked.length <= 16, `${asked.length} requests:\n${asked.join('\n')}`);
}));
