'use strict';
// Phone photos whose multi-picture index (an APP2 "MPF" segment, CIPA
// DC-007) locates a gain map or depth map appended after the primary image,
// through split, merge and convert. The photos are made here: eyes by ffmpeg,
// the stereo photo by exiftool, the index written by hand. exiftool is the
// independent reader: it must take every image of every output's index out
// byte for byte, and find no index where none can stay.
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const {execFileSync} = require('node:child_process');

const {loadInTempHome, encode, decode} = require('./support/lathe');

const {mod, file} = loadInTempHome(test, 'lathe-mpf-');

const bytesOf = (cmd, args) => execFileSync(cmd, args, {stdio: ['ignore', 'pipe', 'ignore'],
                                                        maxBuffer: 64 << 20});

function call(name, fields) {
  const method = `${name[0].toUpperCase()}${name.slice(1)}`;
  return new Promise((resolve) => {
    mod[name](encode(`${method}Request`, fields), (bytes) => resolve(decode(`${method}Response`, bytes)));
  });
}

function ffmpegJpeg(name, source) {
  bytesOf('ffmpeg', ['-nostdin', '-v', 'error', '-y', '-f', 'lavfi', '-i', source,
                     '-frames:v', '1', '-q:v', '2', file(name)]);
  return fs.readFileSync(file(name));
}

const GPANO = {FullPanoWidthPixels: 1280, FullPanoHeightPixels: 640, CroppedAreaLeftPixels: 320,
               CroppedAreaTopPixels: 160, CroppedAreaImageWidthPixels: 640,
               CroppedAreaImageHeightPixels: 320};

// A stereo photo as exiftool writes one: GPano values, the right eye (over
// 64 KB, so in extended XMP) as GImage:Data, and EXIF.
function stereoPhoto(name, left, right) {
  fs.writeFileSync(file(name), left);
  fs.writeFileSync(file(`${name}.right`), right);
  bytesOf('exiftool', ['-q', '-overwrite_original',
                       ...Object.entries(GPANO).map(([k, v]) => `-XMP-GPano:${k}=${v}`),
                       '-XMP-GPano:ProjectionType=equirectangular',
                       '-XMP-GImage:ImageMimeType=image/jpeg',
                       `-XMP-GImage:ImageData<=${file(`${name}.right`)}`, '-EXIF:Artist=Lathe test',
                       file(name)]);
  return fs.readFileSync(file(name));
}

// The segments in front of the image data: marker, start and end, and where
// the start-of-scan marker is.
function segments(bytes) {
  const out = [];
  for (let at = 2; ;) {
    const marker = bytes[at + 1];
    if (marker === 0xDA) return {out, scan: at};
    const end = at + 2 + bytes.readUInt16BE(at + 2);
    out.push({marker, start: at, end, xmp: marker === 0xE1 &&
              bytes.toString('latin1', at + 4, at + 33).startsWith('http://ns.adobe.com/x')});
    at = end;
  }
}

// An APP2 index segment in either byte order: version, image count and one
// 16-byte entry per image (attributes, size, offset, two dependent entries).
function indexSegment(images, bigEndian) {
  const table = 8 + 2 + 3 * 12 + 4;
  const tiff = Buffer.alloc(table + 16 * images.length);
  const u16 = (v, at) => (bigEndian ? tiff.writeUInt16BE(v, at) : tiff.writeUInt16LE(v, at));
  const u32 = (v, at) => (bigEndian ? tiff.writeUInt32BE(v, at) : tiff.writeUInt32LE(v, at));
  tiff.write(bigEndian ? 'MM\0*' : 'II*\0', 0, 'latin1');
  u32(8, 4);
  u16(3, 8);
  [[0xB000, 7, 4, 0x30303130], [0xB001, 4, 1, images.length],
   [0xB002, 7, 16 * images.length, table]].forEach(([tag, type, count, value], i) => {
    u16(tag, 10 + 12 * i); u16(type, 12 + 12 * i); u32(count, 14 + 12 * i);
    if (tag === 0xB000) tiff.write('0100', 18, 'latin1'); else u32(value, 18 + 12 * i);
  });
  images.forEach(({attributes, size, offset}, i) => {
    u32(attributes, table + 16 * i); u32(size, table + 16 * i + 4); u32(offset, table + 16 * i + 8);
  });
  const payload = Buffer.concat([Buffer.from('MPF\0', 'latin1'), tiff]);
  const head = Buffer.from([0xFF, 0xE2, 0, 0]);
  head.writeUInt16BE(payload.length + 2, 2);
  return {segment: Buffer.concat([head, payload]), table: 4 + 4 + table};
}

// `jpeg` with `appended` images after its end and an index that locates
// them, placed before the first XMP segment, after the last one, or (in a
// file without XMP) after the first segment. `damage(segment, table)` may
// spoil the finished index (table: where its entries start in the segment).
function withIndex(jpeg, {place, bigEndian, appended, damage}) {
  const {out} = segments(jpeg);
  const xmp = out.filter((s) => s.xmp);
  const at = xmp.length === 0 ? out[0].end : place === 'before' ? xmp[0].start : xmp.at(-1).end;
  const sizeOfIndex = indexSegment(Array(1 + appended.length).fill({}), bigEndian).segment.length;
  const primary = jpeg.length + sizeOfIndex;
  const header = at + 4 + 4;
  const images = [{attributes: 0x20030000, size: primary, offset: 0}];
  let next = primary;
  for (const image of appended) {
    images.push({attributes: 0, size: image.length, offset: next - header});
    next += image.length;
  }
  const {segment, table} = indexSegment(images, bigEndian);
  if (damage) damage(segment, table, bigEndian);
  return Buffer.concat([jpeg.subarray(0, at), segment, jpeg.subarray(at), ...appended]);
}

// exiftool's view of a file's index: every image it locates, extracted, and
// the warnings it gives.
function exiftoolIndex(path) {
  const [tags] = JSON.parse(bytesOf('exiftool', ['-j', '-a', '-G1', '-n', '-MPF:all', '-Warning',
                                                 '-Error', path]).toString('utf8'));
  const count = tags['MPF0:NumberOfImages'] ?? 0;
  const images = [];
  for (let i = 2; i <= count; ++i) images.push(bytesOf('exiftool', ['-b', `-MPImage${i}`, path]));
  const warnings = Object.entries(tags).filter(([k]) => /:(Warning|Error)$/.test(k)).map(([, v]) => v);
  return {count, primaryLength: tags['MPImage1:MPImageLength'], images, warnings};
}

// `appended`: the images the index must locate, in order; `after`: all the
// bytes that follow the primary image (by default just those images).
function expectIndexFinds(path, appended, label, after = appended) {
  const found = exiftoolIndex(path);
  assert.deepEqual(found.warnings, [], label);
  if (appended.length === 0) {
    assert.equal(found.count, 0, `${label}: no index`);
    return;
  }
  assert.equal(found.count, 1 + appended.length, label);
  const size = fs.statSync(path).size;
  assert.equal(found.primaryLength, size - after.reduce((n, b) => n + b.length, 0),
               `${label}: the primary image runs to its end`);
  found.images.forEach((image, i) => assert.ok(image.equals(appended[i]), `${label}: image ${i + 2}`));
}

// The bytes from the start-of-scan marker on: the compressed image data and
// whatever follows it.
const scanData = (bytes) => bytes.subarray(segments(bytes).scan);

const left = ffmpegJpeg('left_src.jpg', 'testsrc=size=640x320');
// Noise compresses badly: a right eye big enough for two extended chunks.
const right = ffmpegJpeg('right_src.jpg', 'nullsrc=size=640x320,geq=random(1)*255:128:128');
const gainMap = ffmpegJpeg('gain.jpg', 'testsrc2=size=160x80');
const depthMap = ffmpegJpeg('depth.jpg', 'nullsrc=size=96x48,geq=X*2:128:128');
const rightGainMap = ffmpegJpeg('right_gain.jpg', 'testsrc2=size=128x64');

async function splitAndMerge(name, photo) {
  fs.writeFileSync(file(`${name}.jpg`), photo);
  const split = await call('splitStereoPhoto', {input_file: file(`${name}.jpg`),
                                                left_eye_output_file: file(`${name}_l.jpg`),
                                                right_eye_output_file: file(`${name}_r.jpg`),
                                                metadata_output_file: file(`${name}_side.bin`)});
  assert.equal(split.status.success, true, `${name}: ${split.status.error_detail}`);
  const merge = await call('mergeStereoPhoto', {left_eye_input_file: file(`${name}_l.jpg`),
                                                right_eye_input_file: file(`${name}_r.jpg`),
                                                metadata_input_file: file(`${name}_side.bin`),
                                                output_file: file(`${name}_merged.jpg`)});
  assert.equal(merge.status.success, true, `${name}: ${merge.status.error_detail}`);
  fs.writeFileSync(file(`${name}_merged_r.jpg`),
                   bytesOf('exiftool', ['-b', '-XMP-GImage:ImageData', file(`${name}_merged.jpg`)]));
  return {left: file(`${name}_l.jpg`), right: file(`${name}_r.jpg`), merged: file(`${name}_merged.jpg`),
          mergedRight: file(`${name}_merged_r.jpg`)};
}

test('split and merge keep every image an index locates where exiftool finds it', async () => {
  const cases = [
    {name: 'before_xmp', place: 'before', bigEndian: false, leftImages: [gainMap], rightImages: []},
    {name: 'after_xmp', place: 'after', bigEndian: true, leftImages: [gainMap, depthMap],
     rightImages: []},
    {name: 'both_eyes', place: 'before', bigEndian: true, leftImages: [depthMap],
     rightImages: [rightGainMap]},
    {name: 'right_eye_only', place: 'after', bigEndian: false, leftImages: [],
     rightImages: [gainMap, rightGainMap]},
  ];
  for (const c of cases) {
    const rightEye = c.rightImages.length === 0 ? right
      : withIndex(right, {bigEndian: !c.bigEndian, appended: c.rightImages});
    let photo = stereoPhoto(`${c.name}_src.jpg`, left, rightEye);
    if (c.leftImages.length > 0) {
      photo = withIndex(photo, {place: c.place, bigEndian: c.bigEndian, appended: c.leftImages});
    }
    fs.writeFileSync(file(`${c.name}_in.jpg`), photo);
    // The photo made here is what it should be before anything of ours reads it.
    expectIndexFinds(file(`${c.name}_in.jpg`), c.leftImages, `${c.name}: input`);
    assert.ok(bytesOf('exiftool', ['-b', '-XMP-GImage:ImageData', file(`${c.name}_in.jpg`)])
              .equals(rightEye), `${c.name}: input's right eye`);

    const out = await splitAndMerge(c.name, photo);
    expectIndexFinds(out.left, c.leftImages, `${c.name}: split left eye`);
    expectIndexFinds(out.right, c.rightImages, `${c.name}: split right eye`);
    expectIndexFinds(out.merged, c.leftImages, `${c.name}: merged photo`);
    expectIndexFinds(out.mergedRight, c.rightImages, `${c.name}: merged photo's right eye`);
    for (const [eye, source] of [[out.left, photo], [out.merged, photo], [out.right, rightEye],
                                 [out.mergedRight, rightEye]]) {
      assert.ok(scanData(fs.readFileSync(eye)).equals(scanData(source)),
                `${c.name}: ${eye} keeps the image data and what follows it`);
    }
  }
});

test('an index that does not locate its images is left out, the images kept', async () => {
  const u32 = (segment, at, bigEndian) => (bigEndian ? segment.readUInt32BE(at) : segment.readUInt32LE(at));
  const put = (segment, at, v, bigEndian) =>
    (bigEndian ? segment.writeUInt32BE(v, at) : segment.writeUInt32LE(v, at));
  const cases = [
    // What rewriting without the index's offsets wrote: image 2 beyond the file.
    {name: 'beyond_the_file', damage: (s, table, be) => put(s, table + 24, u32(s, table + 24, be) + 200000, be)},
    {name: 'into_the_primary', damage: (s, table, be) => put(s, table + 24, 64, be)},
    // The IFD says 40 entries, the segment holds 3.
    {name: 'truncated_ifd', damage: (s, table, be) => (be ? s.writeUInt16BE(40, 16) : s.writeUInt16LE(40, 16))},
  ];
  for (const c of cases) {
    for (const bigEndian of [false, true]) {
      const name = `${c.name}_${bigEndian ? 'mm' : 'ii'}`;
      const damagedRight = withIndex(right, {bigEndian, appended: [rightGainMap], damage: c.damage});
      const photo = withIndex(stereoPhoto(`${name}_src.jpg`, left, damagedRight),
                              {place: 'after', bigEndian, appended: [gainMap], damage: c.damage});
      const out = await splitAndMerge(name, photo);
      for (const [eye, source] of [[out.left, photo], [out.merged, photo], [out.right, damagedRight],
                                   [out.mergedRight, damagedRight]]) {
        expectIndexFinds(eye, [], `${name}: ${eye}`);
        assert.ok(scanData(fs.readFileSync(eye)).equals(scanData(source)),
                  `${name}: ${eye} keeps the image data and the appended image`);
      }
    }
  }
});

test('an index with one broken entry keeps the entries that locate their images', async () => {
  const u32 = (segment, at, bigEndian) => (bigEndian ? segment.readUInt32BE(at) : segment.readUInt32LE(at));
  const put = (segment, at, v, bigEndian) =>
    (bigEndian ? segment.writeUInt32BE(v, at) : segment.writeUInt32LE(v, at));
  // Entry `i` (from 0, the primary image first) of the index made by withIndex.
  const offsetOf = (table, i) => table + 16 * i + 8;
  const cases = [
    // A depth map's offset past the end: the gain map stays image 2.
    {name: 'depth_map_past_the_end', broken: 2, kept: [gainMap],
     damage: (s, table, be) => put(s, offsetOf(table, 2), u32(s, offsetOf(table, 2), be) + 200000, be)},
    // The gain map said to lie inside the primary image: the depth map becomes image 2.
    {name: 'gain_map_in_the_primary', broken: 1, kept: [depthMap],
     damage: (s, table, be) => put(s, offsetOf(table, 1), 64, be)},
  ];
  for (const c of cases) {
    for (const bigEndian of [false, true]) {
      const name = `${c.name}_${bigEndian ? 'mm' : 'ii'}`;
      const appended = [gainMap, depthMap];
      const damagedRight = withIndex(right, {bigEndian, appended, damage: c.damage});
      const photo = withIndex(stereoPhoto(`${name}_src.jpg`, left, damagedRight),
                              {place: 'before', bigEndian, appended, damage: c.damage});
      fs.writeFileSync(file(`${name}_in.jpg`), photo);
      // exiftool reads the image the good entry locates from the input.
      const good = c.broken === 2 ? 2 : 3;
      assert.ok(bytesOf('exiftool', ['-b', `-MPImage${good}`, file(`${name}_in.jpg`)]).equals(c.kept[0]),
                `${name}: exiftool finds the good image in the input`);

      const out = await splitAndMerge(name, photo);
      for (const eye of [out.left, out.right, out.merged, out.mergedRight]) {
        expectIndexFinds(eye, c.kept, `${name}: ${eye}`, appended);
        assert.ok(bytesOf('exiftool', ['-b', '-MPImage2', eye]).equals(c.kept[0]),
                  `${name}: ${eye}: exiftool's image 2 is the good image, byte for byte`);
      }
      for (const [eye, source] of [[out.left, photo], [out.merged, photo], [out.right, damagedRight],
                                   [out.mergedRight, damagedRight]]) {
        assert.ok(scanData(fs.readFileSync(eye)).equals(scanData(source)),
                  `${name}: ${eye} keeps the image data and both appended images`);
      }
    }
  }
});

test('convert renders the eyes of a photo with an index into a plain JPEG', async () => {
  const photo = withIndex(stereoPhoto('convert_src.jpg', left, right),
                          {place: 'after', bigEndian: false, appended: [gainMap]});
  fs.writeFileSync(file('convert_in.jpg'), photo);
  const answer = await call('convertStereoPhoto', {input_file: file('convert_in.jpg'),
                                                   output_file: file('converted.jpg'), jpeg_quality: 80});
  assert.equal(answer.status.success, true, answer.status.error_detail);
  expectIndexFinds(file('converted.jpg'), [], 'converted');
  const [size] = JSON.parse(bytesOf('exiftool', ['-j', '-ImageWidth', '-ImageHeight',
                                                 file('converted.jpg')]).toString('utf8'));
  assert.deepEqual([size.ImageWidth, size.ImageHeight], [1280, 1280]);
});
