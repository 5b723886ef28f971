'use strict';
// The stereo photo calls end to end: photos made by ffmpeg and exiftool in a
// temporary folder (exiftool writes the GPano values and the right eye in
// XMP the way other tools do), answers read from the callbacks, and the
// outputs checked with exiftool and by comparing the JPEGs' compressed scan
// data byte for byte.
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const {execFileSync} = require('node:child_process');

const {modulePath, encode, decode} = require('./support/lathe');

const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'lathe-photos-'));
process.env.HOME = dir;
delete process.env.XDG_CONFIG_HOME;
delete process.env.DIOPTRA_LATHE_USAGE_LOG_SERVER;
delete process.env.DIOPTRA_LATHE_VERSION_SERVER;
const mod = require(modulePath);
test.after(() => fs.rmSync(dir, {recursive: true, force: true}));

const file = (name) => path.join(dir, name);
const run = (cmd, args, options = {}) =>
  execFileSync(cmd, args, {stdio: ['ignore', 'pipe', 'ignore'], ...options});

function call(name, fields) {
  return new Promise((resolve) => {
    mod[name](encode(`${name[0].toUpperCase()}${name.slice(1)}Request`, fields),
              (bytes) => resolve(decode(`${name[0].toUpperCase()}${name.slice(1)}Response`, bytes)));
  });
}

function ffmpegJpeg(name, source) {
  run('ffmpeg', ['-nostdin', '-v', 'error', '-y', '-f', 'lavfi', '-i', source,
                 '-frames:v', '1', '-q:v', '2', file(name)]);
  return file(name);
}

const GPANO = {FullPanoWidthPixels: 1280, FullPanoHeightPixels: 640, CroppedAreaLeftPixels: 320,
               CroppedAreaTopPixels: 160, CroppedAreaImageWidthPixels: 640,
               CroppedAreaImageHeightPixels: 320};

// A stereo photo as exiftool writes one: GPano values as elements, the right
// eye (over 64 KB, so in extended XMP) as GImage:Data.
function exiftoolStereoPhoto(name, left, right, extra = []) {
  fs.copyFileSync(left, file(name));
  run('exiftool', ['-q', '-overwrite_original',
                   ...Object.entries(GPANO).map(([k, v]) => `-XMP-GPano:${k}=${v}`),
                   '-XMP-GPano:ProjectionType=equirectangular', '-XMP-GImage:ImageMimeType=image/jpeg',
                   `-XMP-GImage:ImageData<=${right}`, '-EXIF:Artist=Lathe test', ...extra, file(name)]);
  return file(name);
}

function exiftool(p, tags) {
  const [json] = JSON.parse(run('exiftool', ['-j', '-n', ...tags, p], {encoding: 'utf8'}));
  return json;
}

// The bytes from the start-of-scan marker on: the compressed image data.
function scanData(bytes) {
  let at = 2;
  while (at + 4 <= bytes.length) {
    if (bytes[at] !== 0xFF) throw new Error(`no marker at ${at}`);
    const marker = bytes[at + 1];
    if (marker === 0xFF) { at += 1; continue; }
    if (marker === 0xDA) return bytes.subarray(at);
    at += 2 + bytes.readUInt16BE(at + 2);
  }
  throw new Error('no scan');
}

const left = ffmpegJpeg('left_src.jpg', 'testsrc=size=640x320');
// Noise compresses badly: a right eye big enough for two extended chunks.
const right = ffmpegJpeg('right_src.jpg', 'nullsrc=size=640x320,geq=random(1)*255:128:128');
test.before(() => assert.ok(fs.statSync(right).size * 4 / 3 > 70000, 'the right eye needs two chunks'));

test('split then merge keeps both eyes\' scan data, the crop and the EXIF', async () => {
  const photo = exiftoolStereoPhoto('stereo.jpg', left, right);
  const split = await call('splitStereoPhoto', {input_file: photo, left_eye_output_file: file('l.jpg'),
                                                right_eye_output_file: file('r.jpg'),
                                                metadata_output_file: file('side.bin')});
  assert.equal(split.status.success, true, split.status.error_detail);
  assert.deepEqual(scanData(fs.readFileSync(file('l.jpg'))), scanData(fs.readFileSync(left)));
  assert.deepEqual(scanData(fs.readFileSync(file('r.jpg'))), scanData(fs.readFileSync(right)));
  for (const eye of ['l.jpg', 'r.jpg']) {
    const tags = exiftool(file(eye), ['-XMP-GPano:all', '-XMP-GImage:all']);
    for (const [k, v] of Object.entries(GPANO)) assert.equal(tags[k], v, `${eye} ${k}`);
    assert.equal(tags.ImageData, undefined, `${eye} carries no second eye`);
  }
  const side = decode('MetadataFile', fs.readFileSync(file('side.bin')));
  assert.deepEqual(side.gpano_metadata, {full_width: 1280, full_height: 640, cropped_width: 640,
                                         cropped_height: 320, cropped_left: 320, cropped_top: 160});
  assert.equal(Buffer.from(side.exif_metadata.exif_data).subarray(0, 6).toString('latin1'), 'Exif\0\0');

  const merge = await call('mergeStereoPhoto', {left_eye_input_file: file('l.jpg'),
                                                right_eye_input_file: file('r.jpg'),
                                                metadata_input_file: file('side.bin'),
                                                output_file: file('merged.jpg')});
  assert.equal(merge.status.success, true, merge.status.error_detail);
  const merged = file('merged.jpg');
  assert.deepEqual(scanData(fs.readFileSync(merged)), scanData(fs.readFileSync(left)));
  const tags = exiftool(merged, ['-XMP-GPano:all', '-XMP-GImage:ImageMimeType', '-EXIF:Artist']);
  for (const [k, v] of Object.entries(GPANO)) assert.equal(tags[k], v, `merged ${k}`);
  assert.equal(tags.ImageMimeType, 'image/jpeg');
  assert.equal(tags.Artist, 'Lathe test', 'the EXIF travelled through the side file');
  const embedded = run('exiftool', ['-b', '-XMP-GImage:ImageData', merged]);
  assert.deepEqual(scanData(embedded), scanData(fs.readFileSync(right)));

  // The merged photo splits again into the same side file.
  const again = await call('splitStereoPhoto', {input_file: merged, right_eye_output_file: file('r2.jpg'),
                                                metadata_output_file: file('side2.bin')});
  assert.equal(again.status.success, true, again.status.error_detail);
  assert.deepEqual(fs.readFileSync(file('side2.bin')), fs.readFileSync(file('side.bin')));
});

test('getPhotoInfo reports size, GPano, validity and a centred thumbnail', async () => {
  const photo = exiftoolStereoPhoto('info.jpg', left, right);
  const single = file('single.jpg');
  fs.copyFileSync(left, single);
  run('exiftool', ['-q', '-overwrite_original',
                   ...Object.entries(GPANO).map(([k, v]) => `-XMP-GPano:${k}=${v}`), single]);
  const cases = [
    {name: 'stereo photo', path: photo, valid: true, secondEye: true},
    {name: 'one eye', path: single, valid: false, secondEye: false},
  ];
  for (const c of cases) {
    const answer = await call('getPhotoInfo', {input_photo_path: c.path});
    assert.equal(answer.status.success, true, `${c.name}: ${answer.status.error_detail}`);
    const info = answer.photo_info;
    assert.equal(info.file_path, c.path);
    assert.equal(info.width, 640);
    assert.equal(info.height, 320);
    assert.equal(info.is_valid_vr_photo, c.valid, c.name);
    assert.equal(info.gpano_has_second_eye, c.secondEye, c.name);
    assert.equal(info.gpano_info.cropped_left, 320);
    assert.equal(info.gpano_info.full_width, 1280);
    // 320 is not halved (its half, 160, is within 192).
    assert.equal(info.thumbnail.width, 320);
    assert.equal(info.thumbnail.height, 320);
    fs.writeFileSync(file('thumb.jpg'), Buffer.from(info.thumbnail.jpeg_data, 'base64'));
    const thumb = exiftool(file('thumb.jpg'), ['-ImageWidth', '-ImageHeight']);
    assert.deepEqual([thumb.ImageWidth, thumb.ImageHeight], [320, 320]);
  }
  const big = ffmpegJpeg('big.jpg', 'testsrc=size=1000x800');
  const answer = await call('getPhotoInfo', {input_photo_path: big});
  assert.equal(answer.status.success, false, 'a JPEG without XMP has no header to parse');
  assert.equal(answer.status.error_code, 'FILE_FORMAT_ERROR');
  run('exiftool', ['-q', '-overwrite_original', '-XMP-dc:Title=plain', big]);
  const plain = await call('getPhotoInfo', {input_photo_path: big});
  assert.equal(plain.status.success, true, plain.status.error_detail);
  assert.equal(plain.photo_info.is_valid_vr_photo, false);
  assert.equal(plain.photo_info.gpano_info, null);
  // 800 -> 400 -> 200: 200's half is within 192.
  assert.equal(plain.photo_info.thumbnail.width, 200);
});

test('bad photos answer with the cause through the callback', async () => {
  const stereo = fs.readFileSync(exiftoolStereoPhoto('bad_src.jpg', left, right));
  fs.writeFileSync(file('truncated.jpg'), stereo.subarray(0, 5000));
  const noXmp = left;
  fs.writeFileSync(file('not_jpeg.txt'), 'this is not a JPEG');
  const bogus = exiftoolStereoPhoto('bogus.jpg', left, file('not_jpeg.txt'));
  const cases = [
    {name: 'truncated', fn: 'splitStereoPhoto', path: file('truncated.jpg'), code: 'FILE_FORMAT_ERROR',
     detail: 'Cannot read JPEG input file'},
    {name: 'no XMP', fn: 'splitStereoPhoto', path: noXmp, code: 'FILE_FORMAT_ERROR',
     detail: 'Invalid file format: Cannot read XMP data'},
    {name: 'bogus GImage', fn: 'splitStereoPhoto', path: bogus, code: 'FILE_FORMAT_ERROR',
     detail: 'Invalid file format: Cannot parse XMP image'},
    {name: 'missing', fn: 'splitStereoPhoto', path: file('missing.jpg'), code: 'FILE_READ_ERROR',
     detail: `Cannot read input file: ${file('missing.jpg')}: No such file or directory`},
    {name: 'truncated info', fn: 'getPhotoInfo', path: file('truncated.jpg'), code: 'FILE_FORMAT_ERROR',
     detail: 'Cannot parse input JPEG'},
  ];
  for (const c of cases) {
    const fields = c.fn === 'getPhotoInfo' ? {input_photo_path: c.path}
                                           : {input_file: c.path, left_eye_output_file: file('out_l.jpg')};
    const answer = await call(c.fn, fields);
    assert.equal(answer.status.success, false, c.name);
    assert.equal(answer.status.error_code, c.code, `${c.name}: ${answer.status.error_detail}`);
    assert.equal(answer.status.error_detail, c.detail, c.name);
    assert.equal(answer.photo_info ?? null, null, `${c.name}: no photo_info on failure`);
  }
  const merge = await call('mergeStereoPhoto', {left_eye_input_file: left, right_eye_input_file: right,
                                                metadata_input_file: file('truncated.jpg'),
                                                output_file: left});
  assert.equal(merge.status.error_code, 'INVALID_ARGUMENT_ERROR', 'the output would overwrite an input');
  assert.deepEqual(scanData(fs.readFileSync(left)).length > 0, true);
});

test('a merge that fails leaves the file at its output path as it was', async () => {
  const out = fs.mkdtempSync(path.join(dir, 'merge-out-'));
  const target = path.join(out, 'merged.jpg');
  fs.writeFileSync(target, 'an earlier photo');
  const gpano_metadata = {full_width: 1280, full_height: 640, cropped_width: 640, cropped_height: 320,
                          cropped_left: 320, cropped_top: 160};
  // EXIF one byte beyond what a JPEG segment can hold.
  const big = path.join(out, 'big.bin');
  fs.writeFileSync(big, encode('MetadataFile', {gpano_metadata, exif_metadata: {
    exif_data: Buffer.concat([Buffer.from('Exif\0\0', 'latin1'), Buffer.alloc(65528, 0x41)])}}));
  const before = fs.readdirSync(out).sort();
  const failed = await call('mergeStereoPhoto', {left_eye_input_file: left, right_eye_input_file: right,
                                                 metadata_input_file: big, output_file: target});
  assert.equal(failed.status.success, false);
  assert.equal(failed.status.error_code, 'FILE_WRITE_ERROR', failed.status.error_detail);
  assert.equal(failed.status.error_detail, 'Cannot write stereo photo to file');
  assert.equal(fs.readFileSync(target, 'latin1'), 'an earlier photo');
  assert.deepEqual(fs.readdirSync(out).sort(), before, 'no temporary file left beside it');

  const fits = path.join(out, 'fits.bin');
  fs.writeFileSync(fits, encode('MetadataFile', {gpano_metadata}));
  const merged = await call('mergeStereoPhoto', {left_eye_input_file: left, right_eye_input_file: right,
                                                 metadata_input_file: fits, output_file: target});
  assert.equal(merged.status.success, true, merged.status.error_detail);
  assert.deepEqual(scanData(fs.readFileSync(target)), scanData(fs.readFileSync(left)));
  const tags = exiftool(target, ['-XMP-GPano:all']);
  for (const [k, v] of Object.entries(GPANO)) assert.equal(tags[k], v, `replaced ${k}`);
});

// numpy and OpenCV (the system Python) are the reference for the placement.
function numpyCompare(output, left, right, shift) {
  const script = `
import sys, cv2, numpy as np
out = cv2.imread(sys.argv[1]).astype(np.int32)
left = cv2.imread(sys.argv[2]).astype(np.int32)
right = cv2.imread(sys.argv[3]).astype(np.int32)
shift = int(sys.argv[4])
h, w = left.shape[:2]
top, bottom = out[:h], out[h:]
def diff(a, b): return float(np.abs(a - b).mean())
print(diff(top, np.roll(left, shift, axis=1)), diff(bottom, np.roll(right, shift, axis=1)),
      diff(top, np.roll(left, -shift, axis=1)) if shift else 0.0)
`;
  return run('/usr/bin/python3', ['-c', script, output, left, right, String(shift)], {encoding: 'utf8'})
      .trim().split(/\s+/).map(Number);
}

test('convertStereoPhoto renders the over-under panorama a numpy reference expects', async () => {
  // The eyes cover the whole panorama: no black border, no resampling shift.
  const whole = file('whole.jpg');
  fs.copyFileSync(left, whole);
  const wholeRight = file('whole_right.jpg');
  fs.copyFileSync(ffmpegJpeg('whole_right_src.jpg', 'testsrc2=size=640x320'), wholeRight);
  run('exiftool', ['-q', '-overwrite_original', '-XMP-GPano:FullPanoWidthPixels=640',
                   '-XMP-GPano:FullPanoHeightPixels=320', '-XMP-GPano:CroppedAreaLeftPixels=0',
                   '-XMP-GPano:CroppedAreaTopPixels=0', '-XMP-GPano:CroppedAreaImageWidthPixels=640',
                   '-XMP-GPano:CroppedAreaImageHeightPixels=320', '-XMP-GPano:PoseHeadingDegrees=90',
                   '-XMP-GImage:ImageMimeType=image/jpeg', `-XMP-GImage:ImageData<=${wholeRight}`, whole]);
  const cases = [
    {name: 'as recorded', stabilize: false, shift: 0},
    // Undoing a heading of 90 degrees moves the panorama a quarter width right.
    {name: 'heading undone', stabilize: true, shift: 160},
  ];
  for (const c of cases) {
    const output = file(`ou_${c.shift}.jpg`);
    const answer = await call('convertStereoPhoto', {input_file: whole, output_file: output,
                                                     stabilize_heading: c.stabilize, jpeg_quality: 95});
    assert.equal(answer.status.success, true, `${c.name}: ${answer.status.error_detail}`);
    const tags = exiftool(output, ['-ImageWidth', '-ImageHeight']);
    assert.deepEqual([tags.ImageWidth, tags.ImageHeight], [640, 640], c.name);
    const [top, bottom, opposite] = numpyCompare(output, left, wholeRight, c.shift);
    assert.ok(top < 4, `${c.name}: left eye on top (mean difference ${top})`);
    assert.ok(bottom < 4, `${c.name}: right eye below (mean difference ${bottom})`);
    if (c.shift) assert.ok(opposite > 3 * top + 5, `${c.name}: not the other way (${opposite})`);
  }

  // The 180-degree photo of the other tests: black outside its crop.
  const photo = exiftoolStereoPhoto('convert180.jpg', left, right);
  const output = file('ou180.jpg');
  const answer = await call('convertStereoPhoto', {input_file: photo, output_file: output, jpeg_quality: 90});
  assert.equal(answer.status.success, true, answer.status.error_detail);
  const tags = exiftool(output, ['-ImageWidth', '-ImageHeight', '-XMP-GPano:all']);
  assert.deepEqual([tags.ImageWidth, tags.ImageHeight], [1280, 1280]);
  assert.equal(tags.FullPanoWidthPixels, undefined, 'no GPano unless asked');
  const script = `
import sys, cv2, numpy as np
out = cv2.imread(sys.argv[1]).astype(np.int32)
left = cv2.imread(sys.argv[2]).astype(np.int32)
print(float(out[:, :300].mean()), float(out[:160, :].mean()),
      float(np.abs(out[160:480, 320:960] - left).mean()))
`;
  const [leftBand, topBand, placed] = run('/usr/bin/python3', ['-c', script, output, left], {encoding: 'utf8'})
      .trim().split(/\s+/).map(Number);
  assert.ok(leftBand < 3 && topBand < 3, `outside the crop is black (${leftBand}, ${topBand})`);
  assert.ok(placed < 4, `the eye sits at its crop (mean difference ${placed})`);

  const noQuality = await call('convertStereoPhoto', {input_file: photo, output_file: file('q0.jpg')});
  assert.equal(noQuality.status.success, true, 'an absent quality is quality 0');
  const bad = await call('convertStereoPhoto', {input_file: photo, output_file: file('q101.jpg'),
                                                jpeg_quality: 101});
  assert.equal(bad.status.error_detail, 'Invalid JPEG quality');
  assert.equal(fs.existsSync(file('q101.jpg')), false);
});

// Shaped like a phone's photo: 4:2:2 eyes of an odd size, a large EXIF block
// (camera tags, GPS, a thumbnail, a long comment) before the XMP, the right
// eye in extended chunks; an output of several strips whose eye
// boundary falls inside a strip.
test('convertStereoPhoto converts a phone-shaped photo as the numpy reference expects', async () => {
  const size = '650x325';  // 4:2:2 keeps the width even; the height is odd
  const phoneLeft = ffmpegJpeg('phone_left.jpg', `testsrc2=size=${size},format=yuvj422p`);
  const phoneRight = ffmpegJpeg('phone_right.jpg',
                                `testsrc=size=${size},noise=alls=8:allf=t,format=yuvj422p`);
  const thumb = ffmpegJpeg('phone_thumb.jpg', 'testsrc=size=320x160');
  const photo = file('phone.jpg');
  fs.copyFileSync(phoneLeft, photo);
  run('exiftool', ['-q', '-overwrite_original', '-Make=Phone', '-Model=Lathe 1', '-ISO=100',
                   '-GPSLatitude=48.85', '-GPSLatitudeRef=N', '-GPSLongitude=2.35',
                   '-GPSLongitudeRef=E', `-ThumbnailImage<=${thumb}`,
                   `-UserComment=${'x'.repeat(30000)}`, '-XMP-GPano:FullPanoWidthPixels=650',
                   '-XMP-GPano:FullPanoHeightPixels=325', '-XMP-GPano:CroppedAreaLeftPixels=0',
                   '-XMP-GPano:CroppedAreaTopPixels=0', '-XMP-GPano:CroppedAreaImageWidthPixels=650',
                   '-XMP-GPano:CroppedAreaImageHeightPixels=325', '-XMP-GPano:PoseHeadingDegrees=0',
                   '-XMP-GImage:ImageMimeType=image/jpeg', `-XMP-GImage:ImageData<=${phoneRight}`,
                   photo]);
  const tags = exiftool(photo, ['-YCbCrSubSampling', '-ThumbnailLength']);
  assert.equal(tags.YCbCrSubSampling, '2 1', 'the eyes are 4:2:2');
  assert.ok(tags.ThumbnailLength > 0, 'the EXIF carries a thumbnail');
  assert.ok(fs.statSync(phoneRight).size * 4 / 3 > 65000, 'the right eye needs two chunks or more');
  const output = file('phone_ou.jpg');
  const answer = await call('convertStereoPhoto', {input_file: photo, output_file: output,
                                                   stabilize_heading: true, jpeg_quality: 95});
  assert.equal(answer.status.success, true, answer.status.error_detail);
  assert.equal(run('ffprobe', ['-v', 'error', '-show_entries', 'stream=width,height', '-of', 'csv=p=0',
                               output], {encoding: 'utf8'}).trim(), '650,650');
  const [top, bottom] = numpyCompare(output, phoneLeft, phoneRight, 0);
  assert.ok(top < 4, `left eye on top (mean difference ${top})`);
  assert.ok(bottom < 4, `right eye below (mean difference ${bottom})`);
});

// The rotation convertStereoPhoto applies, rebuilt in numpy from its
// definition: each output pixel's ray d, turned by R^T with R = Ry(heading)
// Rx(pitch) Rz(roll) (right-hand rotations; the right-most acts first), looked
// up in the eye's panorama with bilinear taps. Prints the mean difference of
// each half from its reference and, for the top half, the smallest difference
// from a wrong rotation (the inverse, or the factors in another order).
function rotationCompare(output, left, right, heading, pitch, roll) {
  const script = `
import sys, itertools, cv2, numpy as np
out = cv2.imread(sys.argv[1]).astype(np.float64)
eyes = [cv2.imread(p).astype(np.float64) for p in sys.argv[2:4]]
h, p, r = (np.radians(float(a)) for a in sys.argv[4:7])
def Rx(a): c, s = np.cos(a), np.sin(a); return np.array([[1, 0, 0], [0, c, -s], [0, s, c]])
def Ry(a): c, s = np.cos(a), np.sin(a); return np.array([[c, 0, s], [0, 1, 0], [-s, 0, c]])
def Rz(a): c, s = np.cos(a), np.sin(a); return np.array([[c, -s, 0], [s, c, 0], [0, 0, 1]])
H, W = eyes[0].shape[:2]
j, i = np.mgrid[0:H, 0:W].astype(np.float64)
theta, phi = 2 * np.pi * i / W - np.pi, np.pi * j / H - np.pi / 2
d = np.stack([np.sin(theta) * np.cos(phi), np.sin(phi), np.cos(theta) * np.cos(phi)], -1)
def render(eye, R):
    t = d @ R  # R^T d for every pixel
    u = ((np.arctan2(t[..., 0], t[..., 2]) + np.pi) * W / (2 * np.pi)) % W
    v = (np.arctan(t[..., 1] / np.hypot(t[..., 0], t[..., 2])) + np.pi / 2) * H / np.pi
    x0, y0 = np.floor(u).astype(int), np.floor(v).astype(int)
    fx, fy = (u - x0)[..., None], (v - y0)[..., None]
    x1, y1 = (x0 + 1) % W, np.clip(y0 + 1, 0, H - 1)
    x0, y0 = x0 % W, np.clip(y0, 0, H - 1)
    return ((eye[y0, x0] * (1 - fx) + eye[y0, x1] * fx) * (1 - fy) +
            (eye[y1, x0] * (1 - fx) + eye[y1, x1] * fx) * fy)
# Rows near the poles squeeze whole rows into a few pixels: left out.
band = slice(H // 10, H - H // 10)
def diff(half, eye, R): return float(np.abs(half[band] - render(eye, R)[band]).mean())
factors = {'y': Ry(h), 'x': Rx(p), 'z': Rz(r)}
R = factors['y'] @ factors['x'] @ factors['z']
wrong = [R.T] + [a @ b @ c for a, b, c in itertools.permutations([factors[k] for k in 'yxz'])]
wrong = [M for M in wrong if np.abs(M - R).max() > 1e-9]
print(diff(out[:H], eyes[0], R), diff(out[H:], eyes[1], R),
      min(diff(out[:H], eyes[0], M) for M in wrong))
`;
  return run('/usr/bin/python3', ['-c', script, output, left, right, String(heading), String(pitch),
                                  String(roll)], {encoding: 'utf8'}).trim().split(/\s+/).map(Number);
}

test('convertStereoPhoto turns each eye by heading, pitch and roll in that order', async () => {
  const posed = file('posed.jpg');
  fs.copyFileSync(left, posed);
  const posedRight = ffmpegJpeg('posed_right_src.jpg', 'testsrc2=size=640x320');
  const pose = {heading: 40, pitch: 30, roll: 25};
  run('exiftool', ['-q', '-overwrite_original', '-XMP-GPano:FullPanoWidthPixels=640',
                   '-XMP-GPano:FullPanoHeightPixels=320', '-XMP-GPano:CroppedAreaLeftPixels=0',
                   '-XMP-GPano:CroppedAreaTopPixels=0', '-XMP-GPano:CroppedAreaImageWidthPixels=640',
                   '-XMP-GPano:CroppedAreaImageHeightPixels=320',
                   `-XMP-GPano:PoseHeadingDegrees=${pose.heading}`,
                   `-XMP-GPano:PosePitchDegrees=${pose.pitch}`, `-XMP-GPano:PoseRollDegrees=${pose.roll}`,
                   '-XMP-GImage:ImageMimeType=image/jpeg', `-XMP-GImage:ImageData<=${posedRight}`, posed]);
  // Each flag applies its own angle; the sign of a lone pitch or roll and the
  // order of all three are what a wrong rotation would get wrong.
  const cases = [
    {name: 'pitch', flags: {stabilize_pitch: true}, angles: [0, pose.pitch, 0]},
    {name: 'roll', flags: {stabilize_roll: true}, angles: [0, 0, pose.roll]},
    {name: 'heading, pitch and roll', flags: {stabilize_heading: true, stabilize_pitch: true,
                                               stabilize_roll: true},
     angles: [pose.heading, pose.pitch, pose.roll]},
  ];
  for (const c of cases) {
    const output = file(`posed_${c.name.replace(/\W+/g, '_')}.jpg`);
    const answer = await call('convertStereoPhoto', {input_file: posed, output_file: output,
                                                     jpeg_quality: 95, ...c.flags});
    assert.equal(answer.status.success, true, `${c.name}: ${answer.status.error_detail}`);
    const [top, bottom, wrong] = rotationCompare(output, left, posedRight, ...c.angles);
    assert.ok(top < 4, `${c.name}: left eye turned as defined (mean difference ${top})`);
    assert.ok(bottom < 4, `${c.name}: right eye turned the same way (mean difference ${bottom})`);
    assert.ok(wrong > 2 * top + 4, `${c.name}: a wrong rotation is told apart (${wrong} vs ${top})`);
  }
});
