'use strict';
// addInjectMetadataJob on the file layouts real tools write beyond the plain
// one: fragmented MP4 as ffmpeg writes it (with and without an empty movie
// box, with moof-relative offsets, always with a random-access index) and
// media data on both sides of the movie box; files it must refuse, each with
// a message that names the cause; and a host that exits in the middle of a
// copy. Outputs are checked with ffprobe and ffmpeg's framemd5, and the
// fragment index is read here from the bytes, independently of the engine.
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const {execFileSync, spawnSync} = require('node:child_process');

const {modulePath, encode, decode, loadInTempHome, mp4Boxes: boxes, run} = require('./support/lathe');

const {mod, dir, file} = loadInTempHome(test, 'lathe-layouts-');

// Two seconds of 160x96 H.264 (a key frame every 5 frames, so several
// fragments) with AAC audio.
function makeClip(name, extra = []) {
  run('ffmpeg', ['-nostdin', '-v', 'error', '-y', '-f', 'lavfi', '-i', 'testsrc=duration=2:size=160x96:rate=10',
                 '-f', 'lavfi', '-i', 'sine=duration=2', '-c:v', 'libx264', '-g', '5', '-bf', '2', '-pix_fmt', 'yuv420p',
                 '-c:a', 'aac', ...extra, file(name)]);
  return file(name);
}

const framemd5 = (p, pre = []) => run('ffmpeg', ['-v', 'error', ...pre, '-i', p, '-map', '0', '-c', 'copy', '-f', 'framemd5', '-'])
    .split('\n').filter((l) => l && !l.startsWith('#')).map((l) => l.replace(/, S=.*$/, '')).join('\n');

function projection(p) {
  const streams = JSON.parse(run('ffprobe', ['-v', 'error', '-show_streams', '-of', 'json', p])).streams;
  const video = streams.find((s) => s.codec_type === 'video');
  const side = (video.side_data_list || []).find((d) => d.side_data_type === 'Spherical Mapping');
  return side ? side.projection : null;
}

// The fragment offsets of every tfra entry in the file's mfra.
function indexOffsets(bytes) {
  const mfra = boxes(bytes).find((b) => b.type === 'mfra');
  if (!mfra) return [];
  const offsets = [];
  for (const tfra of boxes(bytes, mfra.at + 8, mfra.at + mfra.size).filter((b) => b.type === 'tfra')) {
    const p = tfra.at + 8;
    const version = bytes[p];
    const lengths = bytes.readUInt32BE(p + 8);
    const count = bytes.readUInt32BE(p + 12);
    const wide = version === 1 ? 8 : 4;
    const entry = 2 * wide + ((lengths >> 4) & 3) + ((lengths >> 2) & 3) + (lengths & 3) + 3;
    for (let i = 0; i < count; ++i) {
      const at = p + 16 + i * entry + wide;
      offsets.push(wide === 8 ? Number(bytes.readBigUInt64BE(at)) : bytes.readUInt32BE(at));
    }
  }
  return offsets;
}

// What a seek through the index reaches: for every entry, the fragment's
// sequence number and the media data that follows it.
function indexTargets(p) {
  const bytes = fs.readFileSync(p);
  const top = boxes(bytes);
  return indexOffsets(bytes).map((offset) => {
    const i = top.findIndex((b) => b.at === offset);
    assert.ok(i >= 0 && top[i].type === 'moof', `index entry ${offset} points at a moof`);
    const mdat = top[i + 1];
    assert.equal(mdat.type, 'mdat');
    // moof header, then mfhd: header, version and flags, sequence number.
    return `${bytes.readUInt32BE(offset + 8 + 12)}:${bytes.toString('hex', mdat.at + 8, mdat.at + mdat.size)}`;
  });
}

// ftyp free mdat moov mdat, from an ffmpeg file laid out ftyp free mdat
// moov: the media data is cut at a chunk boundary, the second part goes
// after the movie box, and the chunk offsets of the moved chunks follow.
function splitMediaData(from, name) {
  const bytes = fs.readFileSync(from);
  const top = boxes(bytes);
  assert.deepEqual(top.map((b) => b.type), ['ftyp', 'free', 'mdat', 'moov']);
  const [, , mdat, moov] = top;
  const tables = [];
  const walk = (start, end) => {
    for (const b of boxes(bytes, start, end)) {
      if (['trak', 'mdia', 'minf', 'stbl'].includes(b.type)) walk(b.at + b.header, b.at + b.size);
      if (b.type === 'stco' || b.type === 'co64') tables.push(b);
    }
  };
  walk(moov.at + 8, moov.at + moov.size);
  const offsets = [];
  for (const t of tables) {
    const count = bytes.readUInt32BE(t.at + 12);
    for (let i = 0; i < count; ++i) {
      offsets.push(t.type === 'stco' ? bytes.readUInt32BE(t.at + 16 + 4 * i) : Number(bytes.readBigUInt64BE(t.at + 16 + 8 * i)));
    }
  }
  offsets.sort((a, b) => a - b);
  const cut = offsets[Math.floor(offsets.length / 2)];
  const movedBy = moov.size + 8;
  const newMoov = Buffer.from(bytes.subarray(moov.at, moov.at + moov.size));
  for (const t of tables) {
    const count = bytes.readUInt32BE(t.at + 12);
    for (let i = 0; i < count; ++i) {
      const at = t.at - moov.at + 16 + (t.type === 'stco' ? 4 : 8) * i;
      if (t.type === 'stco') {
        const v = newMoov.readUInt32BE(at);
        if (v >= cut) newMoov.writeUInt32BE(v + movedBy, at);
      } else {
        const v = newMoov.readBigUInt64BE(at);
        if (Number(v) >= cut) newMoov.writeBigUInt64BE(v + BigInt(movedBy), at);
      }
    }
  }
  const header = (size) => {
    const h = Buffer.alloc(8);
    h.writeUInt32BE(size);
    h.write('mdat', 4, 'latin1');
    return h;
  };
  const out = Buffer.concat([bytes.subarray(0, mdat.at), header(cut - mdat.at),
                             bytes.subarray(mdat.at + 8, cut), newMoov,
                             header(mdat.at + mdat.size - cut + 8), bytes.subarray(cut, mdat.at + mdat.size)]);
  fs.writeFileSync(file(name), out);
  return file(name);
}

async function finish(jobId) {
  for (;;) {
    const answer = decode('GetJobStatusResponse', mod.getJobStatus(encode('GetJobStatusRequest', {job_id: jobId})));
    const state = answer.job_status.job_status;
    if (state !== 'STATUS_QUEUED' && state !== 'STATUS_PROCESSING') return answer.job_status;
    await new Promise((resolve) => setTimeout(resolve, 10));
  }
}

async function inject(input, output) {
  const answer = decode('AddInjectMetadataJobResponse', mod.addInjectMetadataJob(encode('AddInjectMetadataJobRequest', {
    input_video_path: input, output_video_path: output,
    projection_parameters: {equirect_fov: {fov_x: 180, fov_y: 180}, stereo_mode: 'STEREO_MODE_LEFT_RIGHT'}})));
  assert.ok(answer.status.success, JSON.stringify(answer.status));
  return finish(answer.job_status.job_id);
}

const seekFrames = (p) => framemd5(p, ['-use_mfra_for', 'pts', '-ss', '1.3']);

test('fragmented files and media data on both sides of the movie box take metadata in copy mode and in place', async () => {
  const plain = makeClip('plain.mp4');
  // The same packets, remuxed into each fragmented layout.
  const remux = (name, flags) => {
    run('ffmpeg', ['-nostdin', '-v', 'error', '-y', '-i', plain, '-map', '0', '-c', 'copy', '-movflags', flags, file(name)]);
    return file(name);
  };
  // Seeking through ffmpeg as well where fragments hold absolute offsets.
  const inputs = [
    {name: 'frag_keyframe', input: remux('frag.mp4', 'frag_keyframe'), fragmented: true, seek: true},
    {name: 'empty_moov', input: remux('empty.mp4', 'frag_keyframe+empty_moov'), fragmented: true},
    {name: 'default_base_moof', input: remux('dbm.mp4', 'frag_keyframe+empty_moov+default_base_moof'), fragmented: true},
    {name: 'ftyp free mdat moov mdat', input: splitMediaData(plain, 'split.mp4'), fragmented: false},
  ];
  for (const c of inputs) {
    const frames = framemd5(c.input);
    const before = fs.readFileSync(c.input);
    const targets = c.fragmented ? indexTargets(c.input) : [];
    const seeked = c.seek ? seekFrames(c.input) : null;
    if (c.fragmented) assert.ok(targets.length > 1, `${c.name}: the input has a fragment index`);
    const copy = file(`${c.name.replace(/\W+/g, '_')}_copy.mp4`);
    const inPlace = file(`${c.name.replace(/\W+/g, '_')}_in_place.mp4`);
    fs.copyFileSync(c.input, inPlace);
    for (const [mode, input, output] of [['copy', c.input, copy], ['in place', inPlace, inPlace]]) {
      const job = await inject(input, output);
      assert.equal(job.job_status, 'STATUS_COMPLETED', `${c.name} ${mode}: ${JSON.stringify(job.status)}`);
      assert.equal(projection(output), 'tiled equirectangular', `${c.name} ${mode}`);
      assert.equal(framemd5(output), frames, `${c.name} ${mode}: every packet unchanged`);
      if (c.fragmented) {
        const types = boxes(fs.readFileSync(output)).map((b) => b.type);
        assert.ok(types.indexOf('moov') < types.indexOf('moof'), `${c.name} ${mode}: ${types.join(' ')}`);
        assert.equal(types[types.length - 1], 'mfra', `${c.name} ${mode}: the index stays last`);
        assert.deepEqual(indexTargets(output), targets, `${c.name} ${mode}: the index reaches the same fragments`);
        if (c.seek) assert.equal(seekFrames(output), seeked, `${c.name} ${mode}: seeking lands on the same packets`);
      }
    }
    assert.deepEqual(fs.readFileSync(c.input), before, `${c.name}: copy mode leaves the input alone`);
  }
  assert.deepEqual(fs.readdirSync(dir).filter((n) => /^\..*\.mp4\.\w{6}$/.test(n)), [], 'no temporary file left');
});

test('inputs that cannot take metadata fail with a message that names the cause and the file', async () => {
  const audio = file('audio.mp4');
  run('ffmpeg', ['-nostdin', '-v', 'error', '-y', '-f', 'lavfi', '-i', 'sine=duration=1', '-c:a', 'aac', audio]);
  fs.mkdirSync(file('folder.mp4'));
  const whole = fs.readFileSync(makeClip('whole.mp4', ['-movflags', '+faststart']));
  fs.writeFileSync(file('truncated.mp4'), whole.subarray(0, whole.length - 1000));
  const notes = 'Shopping list: milk, eggs, a 180-degree camera.\n';
  fs.writeFileSync(file('notes.mp4'), notes);
  const cases = [
    ['missing file', file('missing.mp4'), /No such file or directory/],
    ['folder', file('folder.mp4'), /^Input video is a directory, not a file: .*folder\.mp4$/],
    ['audio only', audio, /^File has no video track/],
    ['truncated box', file('truncated.mp4'), /^Unreadable box at offset \d+ of \d+ bytes/],
    ['text file', file('notes.mp4'), new RegExp(`^Unreadable box at offset 0 of ${notes.length} bytes`)],
  ];
  for (const [name, input, cause] of cases) {
    const before = fs.existsSync(input) && fs.statSync(input).isFile() ? fs.readFileSync(input) : null;
    for (const output of [file('refused.mp4'), input]) {
      const job = await inject(input, output);
      assert.equal(job.job_status, 'STATUS_FAILED', name);
      assert.match(job.status.error_detail, cause, name);
      assert.ok(job.status.error_detail.includes(input), `${name}: names ${input}: ${job.status.error_detail}`);
      assert.ok(!fs.existsSync(file('refused.mp4')), `${name}: nothing written`);
      if (before) assert.deepEqual(fs.readFileSync(input), before, `${name}: input untouched`);
    }
  }
});

test('a 96 kHz PCM QuickTime movie reads and takes metadata', async () => {
  const input = file('pcm96k.mov');
  run('ffmpeg', ['-nostdin', '-v', 'error', '-y', '-f', 'lavfi', '-i', 'testsrc=duration=1:size=160x96:rate=10',
                 '-f', 'lavfi', '-i', 'sine=duration=1:sample_rate=96000', '-c:v', 'libx264', '-pix_fmt', 'yuv420p',
                 '-c:a', 'pcm_s24le', input]);
  const output = file('pcm96k_out.mov');
  const job = await inject(input, output);
  assert.equal(job.job_status, 'STATUS_COMPLETED', JSON.stringify(job.status));
  assert.equal(projection(output), 'tiled equirectangular');
  assert.equal(framemd5(output), framemd5(input));
  // The version-1 XML needs the frame size, which only a readable movie gives.
  const [tags] = JSON.parse(run('exiftool', ['-j', '-G1', '-a', '-n', output]));
  assert.equal(tags['XMP-GSpherical:StereoMode'], 'left-right');
});

// The copy runs in the job process, which ends with the host: what it was
// writing is left to the sweep of files ended processes left, which the
// next start of the engine runs, however soon that start exits.
test('a host that exits during a copy leaves no temporary file behind once the engine starts again', async () => {
  // A clip followed by 96 MiB of free space, so the copy takes a while.
  const input = file('long.mp4');
  const clip = fs.readFileSync(makeClip('short.mp4'));
  const padding = Buffer.alloc(96 << 20);
  padding.writeUInt32BE(padding.length);
  padding.write('free', 4, 'latin1');
  fs.writeFileSync(input, Buffer.concat([clip, padding]));
  const out = fs.mkdtempSync(path.join(dir, 'exit-'));
  const script = `
    const fs = require('node:fs');
    const {encode} = require(${JSON.stringify(path.join(__dirname, 'support', 'lathe'))});
    const mod = require(${JSON.stringify(modulePath)});
    mod.addInjectMetadataJob(encode('AddInjectMetadataJobRequest', {
      input_video_path: ${JSON.stringify(input)}, output_video_path: ${JSON.stringify(path.join(out, 'out.mp4'))},
      projection_parameters: {equirect_fov: {fov_x: 180, fov_y: 180}, stereo_mode: 'STEREO_MODE_LEFT_RIGHT'}}));
    const end = Date.now() + 20000;
    while (Date.now() < end) {
      const names = fs.readdirSync(${JSON.stringify(out)});
      if (names.some((n) => n.startsWith('.out.mp4.'))) {
        console.log('exiting during the copy');
        process.exit(0);
      }
      if (names.includes('out.mp4')) break;
    }
    console.log('the copy was not seen');
  `;
  const placed = path.join(out, 'out.mp4');
  const hiddenLeft = () => fs.readdirSync(out).filter((n) => n.startsWith('.'));
  const cache = path.join(process.env.XDG_CACHE_HOME || path.join(process.env.HOME, '.cache'), 'DIOPTRA Lathe');
  const records = () => (fs.existsSync(cache) ? fs.readdirSync(cache) : []).filter((n) => n.startsWith('file-record-'));
  for (let attempt = 0; attempt < 3 && hiddenLeft().length === 0; attempt++) {
    const child = spawnSync(process.execPath, ['-e', script], {encoding: 'utf8', env: process.env, timeout: 180000});
    assert.equal(child.status, 0, child.stderr);
    assert.match(child.stdout, /exiting during the copy/);
    // The copy may have taken the name before the kill landed: then whole,
    // and the host is killed again during another copy.
    if (fs.existsSync(placed)) {
      assert.equal(framemd5(placed), framemd5(input), 'what took the output\'s name is the whole copy');
      assert.notEqual(projection(placed), null);
      fs.rmSync(placed);
    }
  }
  assert.notDeepEqual(hiddenLeft(), [], 'the killed copy left its partial file');
  assert.notDeepEqual(records(), [], 'and its record');
  // Starts that load the module and exit at once, calling nothing, as a
  // script that only checks the install does: the first settles the
  // leftover, or the next should the first come while the killed copy's
  // process still held it.
  const settled = () => hiddenLeft().length === 0 && records().length === 0;
  for (let start = 0; start < 2 && !settled(); start++) {
    const quick = spawnSync(process.execPath, ['-e', `require(${JSON.stringify(modulePath)})`],
                            {encoding: 'utf8', env: process.env, timeout: 60000});
    assert.equal(quick.status, 0, quick.stderr);
    for (let i = 0; i < 200 && !settled(); i++) await new Promise((resolve) => setTimeout(resolve, 50));
  }
  assert.deepEqual(hiddenLeft(), []);
  assert.deepEqual(records(), [], 'its record dropped');
});
