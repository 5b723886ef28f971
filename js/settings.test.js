'use strict';
// The settings store through getUiConfig and setUiConfig, each scenario in a
// fresh process with its own temporary home.
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const {spawnSync} = require('node:child_process');
const {decode} = require('./support/lathe');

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
