'use strict';
// Usage events end to end: each scenario runs the module in a fresh process
// whose usage-log server is a loopback server started here.
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const {execFileSync} = require('node:child_process');

const {type, decode, repoDir, addCammTrackTool, withStallingShare, conversionRoads} = require('./support/lathe');
const {startServer, runChild} = require('./support/loopback_server');

const PROTO = 'vr/pelton/editor/tallowin/usage_log.proto';

// The independent reading of the upload: protoc's own decoder.
function protocDecode(typeName, bytes) {
  return execFileSync('protoc', [`--decode=${typeName}`, `--proto_path=${path.join(repoDir, 'src')}`, PROTO],
                      {input: bytes, encoding: 'utf8'});
}

function numbers(text, field) {
  return [...text.matchAll(new RegExp(`^\\s*${field}: (-?\\d+)$`, 'gm'))].map((m) => Number(m[1]));
}

function events(body) {
  const request = type('scrivel.LogRequest').decode(body);
  return request.log_event.map((e) => ({
    code: e.event_code,
    vr: type('scrivel.VREvent').toObject(type('scrivel.VREvent').decode(e.source_extension),
                                         {enums: String, longs: Number}),
    raw: e.source_extension,
  }));
}

// Runs `args`' scenario against a loopback server answering with
// `answer(request, index, mark)`. With `until`, the scenario ends once the
// requests so far satisfy it (then its number argument's milliseconds more,
// for whatever must not come): it and the server meet at files in a folder
// of their own (support/api_child.js), `mark(name)` the path of one. The
// server marks `first` as the first request arrives and `done` once `until`
// holds.
async function scenario(args, answer = () => ({status: 200}), env = {}, until = null) {
  const marks = until ? fs.mkdtempSync(path.join(require('node:os').tmpdir(), 'lathe-marks-')) : null;
  const mark = (name) => path.join(marks, name);
  let server = null;
  server = await startServer((req, i) => {
    if (until) {
      if (i === 0) fs.writeFileSync(mark('first'), '');
      if (until(server.requests)) fs.writeFileSync(mark('done'), '');
    }
    return answer(req, i, mark);
  });
  try {
    const child = await runChild(args, {DIOPTRA_LATHE_USAGE_LOG_SERVER: server.base, ...env,
                                        ...(until ? {LATHE_TEST_MARKS: marks} : {})});
    assert.equal(child.signal, null, `the process exits by itself (${child.ms} ms)`);
    assert.equal(child.code, 0, child.stderr);
    return {child, posts: server.requests};
  } finally {
    await server.close();
    if (marks) fs.rmSync(marks, {recursive: true, force: true});
  }
}
const codes = (posts) => posts.flatMap((p) => events(p.body)).map((e) => e.code);

test('settings calls create no API object and send nothing', async () => {
  const {posts} = await scenario(['settings', 1000]);
  assert.equal(posts.length, 0);
});

test('the first accepted call logs one start event that decodes as the usage records', async () => {
  const before = Date.now();
  // Any second upload would follow the first at once.
  const {posts} = await scenario(['start', 1000], undefined, {}, (requests) => requests.length >= 1);
  const after = Date.now();
  assert.equal(posts.length, 1, 'one upload, one start event per process');
  const post = posts[0];
  assert.equal(post.method, 'POST');
  assert.equal(post.url, '/log');
  assert.equal(post.headers.cookie, 'NID=');

  const text = protocDecode('scrivel.LogRequest', post.body);
  assert.deepEqual(numbers(text, 'event_code'), [19000]);
  const [eventTime] = numbers(text, 'event_time_ms');
  const [requestTime] = numbers(text, 'request_time_ms');
  assert.ok(eventTime >= before && eventTime <= requestTime && requestTime <= after,
            `times in range: ${before} <= ${eventTime} <= ${requestTime} <= ${after}`);
  assert.deepEqual(numbers(text, 'collect_start_ms'), [requestTime - 86400000]);
  assert.deepEqual(numbers(text, 'collect_until_ms'), [requestTime + 604800000]);
  assert.match(text, /^log_source: VR$/m);
  assert.match(text, /^ {2}client_type: DESKTOP$/m);
  assert.match(text, /^quenby_cookie: ""$/m, 'the cookie field is present even when empty');

  const [start] = events(post.body);
  const vrText = protocDecode('scrivel.VREvent', start.raw);
  assert.match(vrText, /name: "DIOPTRA Lathe"/);
  assert.match(vrText, /^duration_ms: 0$/m, 'present although 0');
  assert.match(vrText, /platform: LINUX/, 'the platform it really runs on');
  assert.match(vrText, /version: "4\.0\.0"/);
});

test('a 503 then a 200 make two identical posts about a second apart', async () => {
  const {posts} = await scenario(['start', 500], (req, i) => ({status: i === 0 ? 503 : 200}), {},
                                 (requests) => requests.length >= 2);
  assert.equal(posts.length, 2);
  assert.deepEqual(posts[1].body, posts[0].body);
  const gap = posts[1].at - posts[0].at;
  assert.ok(gap >= 900 && gap < 2000, `waited ${gap} ms`);
});

test('a 404 is not retried', async () => {
  // A retry would come about a second after the first post.
  const {posts} = await scenario(['start', 2500], () => ({status: 404}), {}, (requests) => requests.length >= 1);
  assert.equal(posts.length, 1);
});

test('the cookie from Set-Cookie is stored in the settings and sent back, never logged', async () => {
  const cookie = 'c00kie-7f3a';
  // A photo call runs in a job process: the merge's event comes once that
  // process has answered, which a loaded machine may delay.
  const {child, posts} = await scenario(['photos', 0], (req, i) => (
    i === 0 ? {headers: {'Set-Cookie': `NID=${cookie}; expires=Sun, 01-Jan-2040 00:00:00 GMT; path=/`}}
            : {status: 200}), {}, (requests) => [19003, 19004].every((c) => codes(requests.slice(1)).includes(c)));
  assert.ok(posts.length >= 2, `${posts.length} uploads`);
  assert.equal(posts[1].headers.cookie, `NID=${cookie}`);
  assert.equal(type('scrivel.LogRequest').decode(posts[1].body).quenby_cookie, cookie);
  const later = posts.slice(1).flatMap((p) => events(p.body));
  assert.deepEqual(later.map((e) => e.code).sort(), [19003, 19004],
                   'the split and merge events, the merge made without a callback');
  const split = later.find((e) => e.code === 19003).vr.dioptra_lathe.photo_split;
  assert.equal(split.status.code, 'FILE_READ_ERROR', 'the empty split request names no input');
  assert.equal(child.result.answer.status.success, false);

  const file = path.join(child.home, '.config', 'DIOPTRA Lathe', 'lathe.config');
  assert.equal(decode('LatheConfig', fs.readFileSync(file)).quenby_cookie, cookie);
  assert.ok(!child.stderr.includes(cookie), 'the cookie never reaches a log line');
});

test('with the disable variable set nothing is sent', async () => {
  const {posts} = await scenario(['photos', 800], undefined, {DIOPTRA_LATHE_DISABLE_LOGGING: ''});
  assert.equal(posts.length, 0);
});

test('events past the queue bound are dropped while an upload is held', async () => {
  // The upload of the start event is held until every call has answered
  // (each in a job process, which a loaded machine slows): held past the
  // upload's own time limit, it is sent again and held again. Meanwhile the
  // 150 calls' events meet the bound.
  let ended = false;
  let answered = null;
  const held = (mark) => {
    answered = answered || (async () => {
      while (!ended && !fs.existsSync(mark('answered'))) await new Promise((resolve) => setTimeout(resolve, 10));
    })();
    return answered;
  };
  let result;
  try {
    result = await scenario(['flood', 0], (req, i, mark) => (
      events(req.body).every((e) => e.code === 19000) ? {status: 200, release: held(mark)} : {status: 200}),
    {}, (requests) => codes(requests).some((c) => c !== 19000));
  } finally {
    ended = true;
  }
  const {child, posts} = result;
  assert.equal(child.result.answered, 150, 'every call is still answered');
  const first = posts.findIndex((p) => events(p.body).some((e) => e.code !== 19000));
  assert.ok(first >= 1, `the start event's upload, then the calls' events: ${posts.length} uploads`);
  for (const p of posts.slice(0, first)) assert.deepEqual(events(p.body).map((e) => e.code), [19000]);
  const batch = events(posts[first].body);
  assert.equal(batch.length, 101, 'at most 101 events wait');
  assert.ok(batch.every((e) => e.code === 19003));
  // Every event was logged before its call answered, all before the
  // release: the 49 past the bound are gone, none comes later.
  const sent = posts.slice(first).flatMap((p) => events(p.body));
  assert.equal(sent.length, 101, `the events past the bound were dropped: ${sent.length} sent`);
});

// The video record of a usage event against ffprobe's reading of the input.
function assertVideoRecord(record, input, {projection, hasMotion}) {
  const {streams} = JSON.parse(execFileSync('ffprobe', ['-v', 'error', '-show_streams', '-of', 'json', input],
                                            {encoding: 'utf8'}));
  const video = streams.find((s) => s.codec_type === 'video');
  assert.equal(record.resolution.width, video.width);
  assert.equal(record.resolution.height, video.height);
  assert.ok(Math.abs(record.duration_ms - Number(video.duration) * 1000) <= 1, `${record.duration_ms} vs ${video.duration}`);
  assert.equal(record.codec, {h264: 'H264', hevc: 'H265', prores: 'PRORES'}[video.codec_name]);
  assert.equal(record.vr_metadata.has_motion, hasMotion);
  assert.equal(record.vr_metadata.projection, projection);
}

test('a metadata injection job sends one video-publish event carrying the input video', async () => {
  const dir = fs.mkdtempSync(path.join(require('node:os').tmpdir(), 'lathe-publish-'));
  try {
    const input = path.join(dir, 'in.mp4');
    execFileSync('ffmpeg', ['-nostdin', '-v', 'error', '-f', 'lavfi', '-i', 'testsrc=duration=1:size=320x160:rate=10',
                            '-c:v', 'libx264', '-pix_fmt', 'yuv420p', input]);
    const {child, posts} = await scenario(['inject', JSON.stringify({input, output: path.join(dir, 'out.mp4')})],
                                          undefined, {}, (requests) => codes(requests).includes(19002));
    assert.equal(child.result.job.job_status, 'STATUS_COMPLETED');
    const published = posts.flatMap((p) => events(p.body)).filter((e) => e.code === 19002);
    assert.equal(published.length, 1);
    const vrText = protocDecode('scrivel.VREvent', published[0].raw);
    assert.match(vrText, /video_publish/);
    assert.match(vrText, /fov_x: 180/);
    assert.match(vrText, /transcoded: false/);
    assertVideoRecord(published[0].vr.dioptra_lathe.video_publish.video_info, input,
                      {projection: undefined, hasMotion: false});
  } finally {
    fs.rmSync(dir, {recursive: true, force: true});
  }
});

test('a transcode job\'s video-convert event carries the input video and its metadata', async () => {
  const dir = fs.mkdtempSync(path.join(require('node:os').tmpdir(), 'lathe-convert-'));
  try {
    const plain = path.join(dir, 'plain.mp4');
    execFileSync('ffmpeg', ['-nostdin', '-v', 'error', '-f', 'lavfi', '-i', 'testsrc=duration=0.4:size=320x160:rate=25',
                            '-c:v', 'libx264', '-pix_fmt', 'yuv420p', '-movflags', '+faststart', plain]);
    execFileSync(addCammTrackTool, [plain, '10']);
    // Spherical metadata written by the module itself, in an earlier process.
    const input = path.join(dir, 'in.mp4');
    await scenario(['inject', JSON.stringify({input: plain, output: input})]);
    const {child, posts} = await scenario(['transcode', JSON.stringify({input, output: path.join(dir, 'out.mp4')})],
                                          undefined, {}, (requests) => codes(requests).includes(19001));
    assert.equal(child.result.job.job_status, 'STATUS_COMPLETED', JSON.stringify(child.result.job));
    const converted = posts.flatMap((p) => events(p.body)).filter((e) => e.code === 19001);
    assert.equal(converted.length, 1);
    const record = converted[0].vr.dioptra_lathe.video_convert.video_info;
    assertVideoRecord(record, input, {projection: 'EQUIRECTANGULAR', hasMotion: true});
    assert.deepEqual(record.vr_metadata.v2_equirect_crop, {fov_x: 180, fov_y: 180});
    // The injection writes the version-1 box too (its own tests read it with exiftool).
    assert.deepEqual(record.vr_metadata.v1_equirect_crop, {fov_x: 180, fov_y: 180});
  } finally {
    fs.rmSync(dir, {recursive: true, force: true});
  }
});

// The inputs (and the working folder) on a share that stops answering: the
// conversion and the injection are queued within a few milliseconds each,
// the usage log server set, and their events, sent once the share answers
// again and the jobs have run, still carry the input videos' facts, read
// where the jobs ran.
test('queueing jobs never waits on the inputs\' storage, and their events still carry the videos', async (t) => {
  const dir = fs.mkdtempSync(path.join(require('node:os').tmpdir(), 'lathe-stalled-'));
  fs.chmodSync(dir, 0o755);
  try {
    await withStallingShare(t, dir, 'share', async ({mountpoint, backing, control}) => {
      const make = (name, seconds) => {
        execFileSync('ffmpeg', ['-nostdin', '-v', 'error', '-f', 'lavfi', '-i',
                                `testsrc=duration=${seconds}:size=320x160:rate=25`, '-c:v', 'libx264',
                                '-pix_fmt', 'yuv420p', path.join(backing, name)]);
        return path.join(mountpoint, name);
      };
      const args = {transcodeInput: make('convert.mp4', 0.4), injectInput: make('publish.mp4', 0.8),
                    transcodeOutput: path.join(dir, 'converted.mp4'), injectOutput: path.join(dir, 'published.mp4'),
                    control};
      const {child, posts} = await scenario(['stalled', JSON.stringify(args)], undefined, {},
                                            (requests) => [19001, 19002].every((c) => codes(requests).includes(c)));
      const {ms, stalled, jobs} = child.result;
      t.diagnostic(`addTranscodeJob took ${ms[0].toFixed(1)} ms, addInjectMetadataJob ${ms[1].toFixed(1)} ms`);
      assert.ok(stalled, 'the share stalled while the calls were made');
      assert.ok(ms.every((m) => m < 200), `the calls held the JavaScript thread ${ms.join(', ')} ms`);
      assert.deepEqual(jobs.map((j) => j.job_status), ['STATUS_COMPLETED', 'STATUS_COMPLETED'], JSON.stringify(jobs));
      const sent = posts.flatMap((p) => events(p.body));
      const converted = sent.filter((e) => e.code === 19001);
      const published = sent.filter((e) => e.code === 19002);
      assert.equal(converted.length, 1);
      assert.equal(published.length, 1);
      assertVideoRecord(converted[0].vr.dioptra_lathe.video_convert.video_info, path.join(backing, 'convert.mp4'),
                        {projection: undefined, hasMotion: false});
      assertVideoRecord(published[0].vr.dioptra_lathe.video_publish.video_info, path.join(backing, 'publish.mp4'),
                        {projection: undefined, hasMotion: false});
      // What the request says is there as before.
      assert.equal(converted[0].vr.dioptra_lathe.video_convert.video_codec, 'H264');
      assert.deepEqual(published[0].vr.dioptra_lathe.video_publish.fov, {fov_x: 180, fov_y: 180});
    });
  } finally {
    fs.rmSync(dir, {recursive: true, force: true});
  }
});

// Without the job program (the in-host fallback) the jobs run in the host,
// and so does the reading of their videos' facts, on the job's own thread:
// the events carry them as before.
test('where the job program is missing, the events still carry the input videos', async () => {
  const dir = fs.mkdtempSync(path.join(require('node:os').tmpdir(), 'lathe-fallback-'));
  try {
    const [, engine] = conversionRoads(dir);
    const input = path.join(dir, 'in.mp4');
    execFileSync('ffmpeg', ['-nostdin', '-v', 'error', '-f', 'lavfi', '-i', 'testsrc=duration=0.6:size=320x160:rate=25',
                            '-c:v', 'libx264', '-pix_fmt', 'yuv420p', input]);
    const cases = [
      {op: 'transcode', code: 19001, record: (vr) => vr.video_convert.video_info, ran: /conversion runs in the engine's own process/},
      {op: 'inject', code: 19002, record: (vr) => vr.video_publish.video_info, ran: /injection runs in the engine's own process/},
    ];
    for (const c of cases) {
      const {child, posts} = await scenario([c.op, JSON.stringify({input, output: path.join(dir, `${c.op}.mp4`)})],
                                            undefined, {LATHE_TEST_MODULE: engine.module},
                                            (requests) => codes(requests).includes(c.code));
      assert.match(child.stderr, c.ran, `${c.op}: where it ran`);
      assert.equal(child.result.job.job_status, 'STATUS_COMPLETED', `${c.op}: ${JSON.stringify(child.result.job)}`);
      const sent = posts.flatMap((p) => events(p.body)).filter((e) => e.code === c.code);
      assert.equal(sent.length, 1, c.op);
      assertVideoRecord(c.record(sent[0].vr.dioptra_lathe), input, {projection: undefined, hasMotion: false});
    }
  } finally {
    fs.rmSync(dir, {recursive: true, force: true});
  }
});
