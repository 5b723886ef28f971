'use strict';
// One scenario of the settings store in a fresh process (the store loads its
// file once per process). Prints one JSON line of observations.
const fs = require('node:fs');
const path = require('node:path');
const {modulePath, encode, decode} = require('./lathe');

const mod = require(modulePath);
const scenario = process.argv[2];
const folder = path.join(process.env.XDG_CONFIG_HOME || path.join(process.env.HOME, '.config'),
                         'DIOPTRA Lathe');
const file = path.join(folder, 'lathe.config');
const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));
const inode = () => (fs.existsSync(file) ? fs.statSync(file).ino : 0);

function set(ui) {
  return decode('SetUiConfigResponse', mod.setUiConfig(encode('SetUiConfigRequest', {ui_config: ui})));
}
function get() {
  return decode('GetUiConfigResponse', mod.getUiConfig(new Uint8Array(0)));
}
function threadNames() {
  // A thread that ended since the listing has no name to read.
  return fs.readdirSync('/proc/self/task').map((t) => {
    try {
      return fs.readFileSync(`/proc/self/task/${t}/comm`, 'utf8').trim();
    } catch {
      return null;
    }
  }).filter((name) => name !== null);
}

const scenarios = {
  async debounce() {
    const first = set({dialog_config: {hide_no_stabilization_dialog: true}});
    await sleep(100);
    set({directory_config: {last_split_output: '/videos/split'}});
    const afterSets = inode();
    const start = Date.now();
    while (!inode() && Date.now() - start < 5000) await sleep(10);
    const written = inode();
    const writtenAfterMs = Date.now() - start;
    await sleep(1000);
    return {first, afterSets, written, writtenAfterMs, later: inode(),
            fileMode: fs.statSync(file).mode & 0o777, folderMode: fs.statSync(folder).mode & 0o777,
            bytes: Array.from(fs.readFileSync(file)), threads: threadNames()};
  },
  async read() {
    const start = process.hrtime.bigint();
    const got = get();
    const getMs = Number(process.hrtime.bigint() - start) / 1e6;
    return {get: got, getMs, bad: fs.existsSync(file + '.bad') ? Array.from(fs.readFileSync(file + '.bad')) : null,
            exists: fs.existsSync(file)};
  },
  async lazy() {
    // Reading must leave the file system as it was; only the write that
    // follows a change makes the folders.
    const got = get();
    const configRoot = process.env.XDG_CONFIG_HOME;
    const rootAfterGet = fs.existsSync(configRoot);
    set({directory_config: {last_convert_output: '/videos/convert'}});
    const start = Date.now();
    while (!fs.existsSync(file) && Date.now() - start < 10000) await sleep(20);
    return {got, rootAfterGet, written: fs.existsSync(file)};
  },
  async getSet() {
    const got = get();
    return {got, set: set({transcode_config: {codec: 'VIDEO_CODEC_ID_DNXHR'}})};
  },
  // The settings folder on storage that stops answering while the file
  // SETTINGS_CONTROL exists: each call timed on this thread; with
  // SETTINGS_BACKING (the file as the storage holds it), the storage is let
  // answer again and the write of the change waited for.
  async stalled() {
    // Only the module's call is timed: the request is made before, and the
    // answer read after.
    const timed = (fn, type, request) => {
      const bytes = encode(`${type}Request`, request);
      const start = process.hrtime.bigint();
      const answer = mod[fn](bytes);
      const ms = Number(process.hrtime.bigint() - start) / 1e6;
      return {answer: decode(`${type}Response`, answer), ms};
    };
    const first = timed('getUiConfig', 'GetUiConfig', {});
    if (!process.env.SETTINGS_BACKING) return {first};
    const setting = timed('setUiConfig', 'SetUiConfig', {ui_config: {directory_config: {last_convert_output: '/videos/stalled'}}});
    const again = timed('getUiConfig', 'GetUiConfig', {});
    fs.rmSync(process.env.SETTINGS_CONTROL, {force: true});
    const marked = () => fs.existsSync(process.env.SETTINGS_BACKING) &&
                         fs.readFileSync(process.env.SETTINGS_BACKING).includes('/videos/stalled');
    const start = Date.now();
    while (!marked() && Date.now() - start < 30000) await sleep(20);
    return {first, setting, again};
  },
  async quick() {
    // Set and end at once, long before the half-second delay.
    set({transcode_config: {codec: 'VIDEO_CODEC_ID_DNXHR'}});
    return {};
  },
};

scenarios[scenario]().then((result) => process.stdout.write(JSON.stringify(result) + '\n'));
