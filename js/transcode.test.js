'use strict';
// addTranscodeJob end to end with the scale processor: inputs made by
// ffmpeg's lavfi sources in a temporary folder, each job polled with
// getJobStatus, and the outputs checked by independent tools: ffprobe for
// codec, profile, pixel format, size, frame count and side data, and
// ffmpeg's md5 muxer for the copied audio packets.
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const {execFileSync} = require('node:child_process');

const {modulePath, encode, decode, loadInTempHome, run} = require('./support/lathe');

const {mod, dir, file} = loadInTempHome(test, 'lathe-transcode-');
const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

// A 320x160 H.264 clip at 25 frames per second with an AAC track.
function makeClip(name, seconds) {
  run('ffmpeg', ['-nostdin', '-v', 'error', '-y', '-f', 'lavfi', '-i', `testsrc=duration=${seconds}:size=320x160:rate=25`,
                 '-f', 'lavfi', '-i', `sine=duration=${seconds}`, '-c:v', 'libx264', '-pix_fmt', 'yuv420p',
                 '-c:a', 'aac', file(name)]);
  return file(name);
}

function videoStream(p) {
  const [s] = JSON.parse(run('ffprobe', ['-v', 'error', '-select_streams', 'v:0', '-count_frames', '-show_streams',
                                         '-of', 'json', p])).streams;
  return s;
}

const audioMd5 = (p) => run('ffmpeg', ['-v', 'error', '-i', p, '-map', '0:a', '-c', 'copy', '-f', 'md5', '-']);

const status = (id) => decode('GetJobStatusResponse', mod.getJobStatus(encode('GetJobStatusRequest', {job_id: id}))).job_status;

function request(input, output, codec, quality, width, height) {
  return {
    input_video_paths: [input], output_video_path: output, user_flow: 'USER_FLOW_VIDEO_CONVERT',
    frame_processor_options: {processor_type: 'TYPE_SCALE', scale_frame_processor_options: {output_width: width, output_height: height}},
    encoder_options: {video_encoder_codec: codec, video_quality_profile: quality},
  };
}

function add(fields) {
  return decode('AddTranscodeJobResponse', mod.addTranscodeJob(encode('AddTranscodeJobRequest', fields)));
}

// Polls the job to its end; the progress values seen on the way.
async function finish(id) {
  const seen = [];
  for (;;) {
    const s = status(id);
    seen.push(s.progress);
    if (s.job_status !== 'STATUS_QUEUED' && s.job_status !== 'STATUS_PROCESSING') return {job: s, seen};
    await sleep(5);
  }
}

test('a scaled H.264 .mp4 and a DNxHR .mov, checked by ffprobe', async () => {
  const input = makeClip('input.mp4', 1);
  const cases = [
    {out: 'scaled.mp4', codec: 'VIDEO_CODEC_ID_H264', quality: 'CODEC_QUALITY_PROFILE_STANDARD', w: 160, h: 160,
     want: {codec_name: 'h264', profile: 'Constrained Baseline', pix_fmt: 'yuv420p', width: 160, height: 80}},
    {out: 'scaled.mov', codec: 'VIDEO_CODEC_ID_DNXHR', quality: 'CODEC_QUALITY_PROFILE_HIGH', w: 256, h: 128,
     want: {codec_name: 'dnxhd', profile: 'DNXHR HQ', pix_fmt: 'yuv422p', width: 256, height: 128}},
  ];
  for (const c of cases) {
    const answer = add(request(input, file(c.out), c.codec, c.quality, c.w, c.h));
    assert.equal(answer.status.success, true, JSON.stringify(answer.status));
    assert.equal(answer.job_status.job_status, 'STATUS_QUEUED');
    assert.equal(answer.job_status.has_progress, true);
    assert.equal(answer.job_status.is_cancellable, true);
    assert.equal(answer.job_status.is_pausable, true);
    const {job, seen} = await finish(answer.job_status.job_id);
    assert.equal(job.job_status, 'STATUS_COMPLETED', `${c.out}: ${JSON.stringify(job.status)}`);
    assert.equal(job.progress, 1);
    for (let i = 1; i < seen.length; ++i) assert.ok(seen[i] >= seen[i - 1], `progress never falls: ${seen}`);

    const v = videoStream(file(c.out));
    for (const [key, value] of Object.entries(c.want)) assert.equal(v[key], value, `${c.out} ${key}`);
    assert.equal(v.nb_read_frames, '25');
    // A scale processor describes no projection: nothing is injected.
    assert.equal((v.side_data_list || []).some((d) => d.side_data_type === 'Spherical Mapping'), false);
    assert.equal(audioMd5(file(c.out)), audioMd5(input), 'audio copied bit-exact');
  }
});

test('pause holds the progress, resume finishes, cancel ends CANCELLED', async () => {
  const input = makeClip('long.mp4', 6);
  const paused = add(request(input, file('paused.mp4'), 'VIDEO_CODEC_ID_H264', 'CODEC_QUALITY_PROFILE_LOW', 320, 160));
  const id = paused.job_status.job_id;
  while (status(id).progress === 0) await sleep(2);
  mod.pauseJobs(encode('PauseJobsRequest', {is_paused: true}));
  try {
    // The frame in flight when the pause arrives is finished first.
    let held = status(id);
    // Generous steps: on a loaded machine one frame can take longer than a
    // short poll interval.
    for (let i = 0; i < 40; ++i) {
      await sleep(500);
      const now = status(id);
      if (now.progress === held.progress) break;
      held = now;
    }
    assert.equal(held.is_paused, true);
    assert.equal(held.job_status, 'STATUS_PROCESSING');
    assert.ok(held.progress > 0 && held.progress < 1, `${held.progress}`);
    await sleep(500);
    assert.equal(status(id).progress, held.progress, 'no progress while paused');
  } finally {
    // A job left paused would keep the process from ending.
    mod.pauseJobs(encode('PauseJobsRequest', {is_paused: false}));
  }
  const {job} = await finish(id);
  assert.equal(job.job_status, 'STATUS_COMPLETED', JSON.stringify(job.status));
  assert.equal(videoStream(file('paused.mp4')).nb_read_frames, '150');

  const cancelled = add(request(input, file('cancelled.mp4'), 'VIDEO_CODEC_ID_H264', 'CODEC_QUALITY_PROFILE_LOW', 320, 160));
  const cid = cancelled.job_status.job_id;
  while (status(cid).progress === 0) await sleep(2);
  const answer = decode('CancelJobResponse', mod.cancelJob(encode('CancelJobRequest', {job_id: cid})));
  assert.equal(answer.status.success, true, JSON.stringify(answer.status));
  const end = await finish(cid);
  assert.equal(end.job.job_status, 'STATUS_CANCELLED');
});

test('a failing input ends FAILED; bad requests are refused before queuing', async () => {
  const missing = add(request(file('missing.mp4'), file('never.mp4'), 'VIDEO_CODEC_ID_H264', 'CODEC_QUALITY_PROFILE_LOW', 64, 64));
  assert.equal(missing.status.success, true);
  const {job} = await finish(missing.job_status.job_id);
  assert.equal(job.job_status, 'STATUS_FAILED');
  assert.equal(job.status.error_code, 'FILE_READ_ERROR');
  assert.equal(job.status.error_detail, `Unable to open file: ${file('missing.mp4')}: No such file or directory`);

  const input = file('input.mp4');
  const refused = [
    [{...request(input, file('x.mp4'), 'VIDEO_CODEC_ID_H265', 'CODEC_QUALITY_PROFILE_LOW', 64, 64)},
     'Unsupported video_encoder_codec: 2'],
    [{...request(input, file('x.mp4'), 'VIDEO_CODEC_ID_DNXHR', 'CODEC_QUALITY_PROFILE_LOW', 64, 64)},
     "Video codec DNxHR cannot be written to a '.mp4' file. Supported: '.mov'"],
    [{...request(input, file('x.mkv'), 'VIDEO_CODEC_ID_H264', 'CODEC_QUALITY_PROFILE_LOW', 64, 64)},
     "Video file container '.mkv' is not supported. Supported: '.mov', '.mp4'"],
    [{...request(input, file('x.mp4'), 'VIDEO_CODEC_ID_H264', 'CODEC_QUALITY_PROFILE_LOW', 64, 64), encoder_options: null},
     'AddTranscodeJobRequest must contain EncoderOptions'],
  ];
  for (const [fields, detail] of refused) {
    const answer = add(fields);
    assert.equal(answer.status.success, false);
    assert.equal(answer.status.error_detail, detail);
    assert.equal(answer.job_status, null);
  }
});

// A conversion's inputs, as the user nobody: one that cannot be opened when
// the job starts fails it FILE_READ_ERROR naming the file and the cause;
// one moved or removed while the job runs still gives the output what the
// job read from it, its camera-motion track among them (the rewrite after
// the encode reads the file the decoders hold). Through the job process and
// the engine's own process; judged by ffprobe.
test('an input that cannot be opened fails FILE_READ_ERROR; one moved or removed mid-job still gives its camera-motion track', async () => {
  const {addCammTrackTool, conversionRoads, startHost, waitForFile} = require('./support/lathe');
  const NOBODY = 65534;
  const open = fs.mkdtempSync(path.join(os.tmpdir(), 'lathe-transcode-inputs-'));
  fs.chmodSync(open, 0o777);
  test.after(() => fs.rmSync(open, {recursive: true, force: true}));
  const at = (name) => path.join(open, name);
  // 1,000 frames with sound and a camera-motion track.
  run('ffmpeg', ['-nostdin', '-v', 'error', '-y', '-f', 'lavfi', '-i', 'testsrc=duration=40:size=320x160:rate=25',
                 '-f', 'lavfi', '-i', 'sine=duration=40', '-c:v', 'libx264', '-preset', 'ultrafast',
                 '-pix_fmt', 'yuv420p', '-c:a', 'aac', '-movflags', '+faststart', at('camm.mov')]);
  run(addCammTrackTool, [at('camm.mov'), '3000']);
  const streams = (p) => JSON.parse(run('ffprobe', ['-v', 'error', '-count_frames', '-show_entries',
                                                   'stream=codec_type,codec_tag_string,nb_read_frames', '-of', 'json', p]))
      .streams.map((s) => `${s.codec_type}:${s.codec_tag_string}${s.codec_type === 'video' ? `:${s.nb_read_frames}` : ''}`);
  const scale = (input, output) => ({...request(input, output, 'VIDEO_CODEC_ID_H264', 'CODEC_QUALITY_PROFILE_LOW', 160, 80)});
  for (const road of conversionRoads(open)) {
    const tag = road.fallback ? 'engine' : 'job';
    const input = (name) => {
      const p = at(`${tag}-${name}.mov`);
      fs.copyFileSync(at('camm.mov'), p);
      fs.chmodSync(p, 0o644);
      return p;
    };
    const cases = [
      {name: 'unreadable before the job starts', input: input('locked'), prepare: (p) => fs.chmodSync(p, 0o000),
       error: (p) => `Unable to open file: ${p}: Permission denied`},
      {name: 'removed before the job starts', input: input('gone'), prepare: (p) => fs.rmSync(p),
       error: (p) => `Unable to open file: ${p}: No such file or directory`},
      {name: 'moved into another folder mid-job', input: input('moved'),
       act: (p) => fs.renameSync(p, at(`${tag}-elsewhere.mov`))},
      {name: 'removed mid-job', input: input('removed'), act: (p) => fs.rmSync(p)},
    ];
    const steps = cases.map((c, i) => {
      if (c.prepare) c.prepare(c.input);
      c.output = at(`${tag}-out-${i}.mov`);
      return {op: 'transcode', request: scale(c.input, c.output),
              ...(c.act ? {pause_at: 0.1, paused: at(`${tag}-paused-${i}`), resume: at(`${tag}-resume-${i}`)} : {})};
    });
    const home = fs.mkdtempSync(path.join(open, 'home-'));
    fs.chmodSync(home, 0o777);
    const host = startHost(road, home, steps, {uid: NOBODY, timeoutMs: 120000});
    let answers;
    let log;
    try {
      for (const [i, c] of cases.entries()) {
        if (!c.act) continue;
        await waitForFile(steps[i].paused, `${road.name}, ${c.name}: the job held`, {host});
        c.act(c.input);
        fs.writeFileSync(steps[i].resume, '');
      }
      ({answers, log} = await host.ended);
    } finally {
      host.child.kill('SIGKILL');
    }
    cases.forEach((c, i) => {
      const detail = `${road.name}, ${c.name}: ${JSON.stringify(answers[i])}\n${log}`;
      if (c.error) {
        assert.equal(answers[i].job_status, 'STATUS_FAILED', detail);
        assert.equal(answers[i].status.error_code, 'FILE_READ_ERROR', detail);
        assert.equal(answers[i].status.error_detail, c.error(c.input), detail);
        assert.ok(!fs.existsSync(c.output), detail);
        return;
      }
      assert.equal(answers[i].job_status, 'STATUS_COMPLETED', detail);
      assert.deepEqual(streams(c.output), ['video:avc1:1000', 'audio:mp4a', 'data:camm'], detail);
    });
  }
});
