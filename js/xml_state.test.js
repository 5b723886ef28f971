'use strict';
// libxml2 makes its state for a thread at that thread's first use, and goes
// on through a null pointer where that allocation fails. The photo calls
// read XMP on a thread of their own; where they run in the engine's own
// process (its job program missing), an allocation that fails there under
// memory pressure crashed the app. Here each thread's first try fails
// (support/xml_state_refuser.c): the host lives and every call answers, a
// success with its file (ffprobe reads it).
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const {spawnSync} = require('node:child_process');
const {conversionRoads, stereoPhoto, probeVideo, xmlStateRefuser} = require('./support/lathe');

// Loads argv[2], makes the calls in argv[3] (JSON [fn, fields]) at once and
// prints their statuses.
const HOST = `
const {encode, decode} = require(${JSON.stringify(path.join(__dirname, 'support', 'lathe.js'))});
const mod = require(process.argv[1]);
const calls = JSON.parse(process.argv[2]);
Promise.all(calls.map(([fn, fields]) => new Promise((resolve) => {
  const method = fn[0].toUpperCase() + fn.slice(1);
  mod[fn](encode(method + 'Request', fields), (bytes) => resolve(decode(method + 'Response', bytes).status));
}))).then((answers) => {
  process.stdout.write(JSON.stringify(answers));
  process.exit(0);
});
`;

test('photo calls in the engine\'s own process when libxml2 cannot make its state', (t) => {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'lathe-xml-state-'));
  t.after(() => fs.rmSync(dir, {recursive: true, force: true}));
  const shim = xmlStateRefuser(dir);
  if (!shim) return t.skip('no C compiler for the shim');
  const file = (name) => path.join(dir, name);
  const photo = stereoPhoto(file);
  const [, alone] = conversionRoads(dir);
  const output = file('converted.jpg');
  const mark = file('refused');
  const home = fs.mkdtempSync(file('home-'));
  const host = spawnSync(process.execPath, ['-e', HOST, alone.module, JSON.stringify([
    ['getPhotoInfo', {input_photo_path: photo}],
    ['convertStereoPhoto', {input_file: photo, output_file: output, jpeg_quality: 90}],
  ])], {env: {...process.env, HOME: home, LD_PRELOAD: shim, REFUSE_XML_STATE_IN: path.basename(process.execPath),
              REFUSE_XML_STATE_MARK: mark},
        encoding: 'utf8', timeout: 120000});
  // The route: the host's own threads were refused.
  const refused = fs.existsSync(mark) ? fs.readFileSync(mark, 'utf8').split('\n').filter(Boolean) : [];
  assert.ok(refused.length >= 1 && refused.every((pid) => Number(pid) === host.pid),
            `libxml2's state was never refused in the host: ${refused}`);
  assert.deepEqual([host.status, host.signal], [0, null], `the host did not live: ${host.stderr.slice(-2000)}`);
  const [info, converted] = JSON.parse(host.stdout);
  assert.equal(info.success, true, JSON.stringify(info));
  assert.equal(converted.success, true, JSON.stringify(converted));
  assert.equal(probeVideo(output)?.width > 0, true, 'the conversion answered success without its picture');
});
