'use strict';
// The calling protocol of the eighteen functions of "dioptra_editor": what
// each shape of arguments returns, and whether and when the callback runs.
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const {spawnSync} = require('node:child_process');

const {modulePath, encode, decode, FUNCTIONS} = require('./support/lathe');
const {runMatrix} = require('./support/matrix');

// Settings written by setUiConfig go to a throw-away home.
const home = fs.mkdtempSync(path.join(os.tmpdir(), 'lathe-protocol-'));
process.env.HOME = home;
delete process.env.XDG_CONFIG_HOME;
// Nothing here may talk to a network service.
delete process.env.DIOPTRA_LATHE_USAGE_LOG_SERVER;
delete process.env.DIOPTRA_LATHE_VERSION_SERVER;
const mod = require(modulePath);

const UNEXPECTED_ERROR = 'UNEXPECTED_ERROR';

function statusOf(fn, bytes) {
  assert.ok(bytes instanceof Uint8Array, `${fn.js}: a Uint8Array comes back`);
  // The row's own response (status is field 1, a message), never a bare
  // EditorOperationResponse.
  assert.equal(bytes[0], 0x0a, `${fn.js}: answered as ${fn.response}`);
  return decode(fn.response, bytes).status;
}

function assertArgumentError(fn, bytes, detail) {
  const status = statusOf(fn, bytes);
  assert.equal(status.success, false, `${fn.js}: ${detail}`);
  assert.equal(status.error_code, UNEXPECTED_ERROR);
  assert.equal(status.error_detail, detail);
}

const takesCallback = (fn) => fn.kind !== 'sync';

test('every shape of arguments gets the answer of the calling protocol', async () => {
  assert.deepEqual(Object.keys(mod), FUNCTIONS.map((f) => f.js), 'the functions, in order');
  const results = await runMatrix(mod, encode);
  for (const r of results) {
    const {fn} = r;
    const where = `${fn.js} / ${r.variant}`;
    switch (r.variant) {
      case 'no argument':
        assertArgumentError(fn, r.returnValue, 'No argument provided');
        break;
      case 'string':
      case 'ArrayBuffer':
      case 'number':
        assertArgumentError(fn, r.returnValue, 'First argument must be bytes');
        break;
      case '(bytes, 42)':
      case '(bytes, undefined)':
        assertArgumentError(fn, r.returnValue, 'Second argument must be a callback function');
        break;
      case '(bytes, fn, x)':
      case 'garbage bytes with callback': {
        const detail = r.variant === '(bytes, fn, x)' ? 'More than 2 arguments provided'
                                                      : `Failed to parse ${fn.method} request`;
        assertArgumentError(fn, r.returnValue, detail);
        if (takesCallback(fn)) {
          assert.equal(r.calls.length, 1, `${where}: the function is called once`);
          assert.equal(r.calls[0].sync, true, `${where}: before the call returns`);
          assert.deepEqual(r.calls[0].args, [r.returnValue], `${where}: with the same bytes`);
        }
        break;
      }
      case 'Buffer':
        checkAccepted(fn, r, where, false);
        break;
      case 'Buffer with callback':
      case 'window of a larger buffer':
        checkAccepted(fn, r, where, true);
        break;
      default:
        assert.fail(`no expectation for ${r.variant}`);
    }
    const callsCheckedAbove = ['(bytes, fn, x)', 'garbage bytes with callback',
                               'Buffer with callback', 'window of a larger buffer'];
    if (!takesCallback(fn) || !callsCheckedAbove.includes(r.variant)) {
      assert.equal(r.calls.length, 0, `${where}: the function is never called`);
    }
  }
});

function checkAccepted(fn, r, where, withCallback) {
  const later = r.calls.filter((c) => !c.sync);
  assert.equal(r.syncCalls, 0, `${where}: nothing is called before the call returns`);
  switch (fn.kind) {
    case 'sync':
      assert.equal(r.calls.length, 0, `${where}: the second argument is ignored`);
      checkSyncAnswer(fn, r.returnValue, where);
      break;
    case 'pool': {
      const answer = decode(fn.response, r.returnValue);
      assert.equal(answer.status.success, true, `${where}: accepted`);
      // 0a 02 08 01: status { success: true } and nothing else.
      assert.deepEqual(Array.from(r.returnValue), [0x0a, 0x02, 0x08, 0x01],
                       `${where}: the immediate answer holds only status`);
      if (!withCallback) break;
      assert.equal(later.length, 1, `${where}: one later call`);
      assert.equal(later[0].args.length, 1);
      assert.ok(later[0].args[0] instanceof Uint8Array);
      checkPoolAnswer(fn, decode(fn.response, later[0].args[0]), where);
      break;
    }
    case 'callback-only':
      if (!withCallback) {
        const bare = decode('EditorOperationResponse', r.returnValue);
        assert.equal(bare.success, false);
        assert.equal(bare.error_detail, 'No callback passed for GetVideoInfoRequest');
        break;
      }
      assert.equal(r.returnValue, undefined, `${where}: returns undefined`);
      assert.equal(later.length, 1, `${where}: one later call`);
      checkPoolAnswer(fn, decode(fn.response, later[0].args[0]), where);
      break;
    case 'preview': {
      if (!withCallback) {
        const bare = decode('EditorOperationResponse', r.returnValue);
        assert.equal(bare.success, false);
        assert.equal(bare.error_detail, 'No callback passed for GetFramePreviewRequest');
        break;
      }
      const status = statusOf(fn, r.returnValue);
      assert.equal(status.success, true, `${where}: the preview request is queued`);
      assert.equal(later.length, 1, `${where}: one later call`);
      const preview = decode(fn.response, later[0].args[0]);
      assert.equal(preview.status.success, false, `${where}: the empty request names no video`);
      assert.match(preview.status.error_detail, /^Failed to create decoder for FramePreview: /);
      break;
    }
  }
}

function checkSyncAnswer(fn, bytes, where) {
  const answer = decode(fn.response, bytes);
  switch (fn.js) {
    case 'getJobStatus':
      assert.equal(answer.status.success, true);
      assert.equal(answer.job_status.job_id, 77, `${where}: the request's own bytes were read`);
      assert.equal(answer.job_status.job_status, 'STATUS_UNSPECIFIED');
      break;
    case 'cancelJob':
      assert.equal(answer.status.success, false);
      assert.equal(answer.status.error_detail, 'Job does not exist with id: 77');
      assert.ok(!Object.prototype.hasOwnProperty.call(
                    require('./support/lathe').type(fn.response).decode(bytes), 'job_status'),
                `${where}: status only, no job_status`);
      break;
    case 'addInjectMetadataJob':
    case 'addTranscodeJob':
      // The empty request names no output file.
      assert.equal(answer.status.success, false, `${where}: refused`);
      assert.equal(answer.status.error_code, 'INVALID_ARGUMENT_ERROR');
      assert.match(answer.status.error_detail, /Video file container '\.' is not supported/);
      break;
    default:
      assert.equal(answer.status.success, true, `${where}: ${answer.status.error_detail}`);
  }
}

function checkPoolAnswer(fn, answer, where) {
  if (fn.js === 'getApplicationInfo') {
    // No version server is configured: the running version, no traffic.
    assert.equal(answer.status.success, true, where);
    assert.deepEqual(answer.info.version_info,
                     {major_version: 4, minor_version: 0, patch_version: 0, build_number: 224910143});
    assert.equal(answer.info.latest_version_info, null, where);
    return;
  }
  assert.equal(answer.status.success, false, `${where}: no fake success`);
  // The photo operations, the video information and the calibration run:
  // the empty requests name no file, the photo information request a
  // missing one.
  const emptyRequestErrors = {splitStereoPhoto: 'No input filename given',
                              mergeStereoPhoto: 'Input filenames missing',
                              convertStereoPhoto: 'No input filename given',
                              getPhotoInfo: 'Cannot open input file: /nonexistent/in.jpg: No such file or directory',
                              getVideoInfo: 'Unable to open file: /nonexistent/in.mp4: No such file or directory',
                              getStitchCalibration: 'At least one video file pair must be specified'};
  if (fn.js in emptyRequestErrors) {
    assert.equal(answer.status.error_detail, emptyRequestErrors[fn.js], where);
    return;
  }
  assert.match(answer.status.error_detail, /not available in this build/);
}

test('a pool answer arrives on a later tick as one Uint8Array', async () => {
  const bytes = encode('GetApplicationInfoRequest');
  let returned = false;
  const args = await new Promise((resolve) => {
    mod.getApplicationInfo(bytes, (...a) => {
      assert.equal(returned, true, 'not during the call');
      resolve(a);
    });
    returned = true;
  });
  assert.equal(args.length, 1);
  assert.ok(args[0] instanceof Uint8Array);
  const answer = decode('GetApplicationInfoResponse', args[0]);
  assert.equal(answer.info.version_info.major_version, 4);
});

test('an empty request is a valid request with every field at its default', () => {
  const answer = decode('GetJobStatusResponse', mod.getJobStatus(new Uint8Array(0)));
  assert.equal(answer.status.success, true);
  assert.equal(answer.job_status.job_id, 0);
  assert.equal(answer.job_status.job_status, 'STATUS_UNSPECIFIED');
});

test('job control answers from the job manager', () => {
  const paused = decode('PauseJobsResponse', mod.pauseJobs(encode('PauseJobsRequest', {is_paused: true})));
  assert.equal(paused.status.success, true);
  const all = decode('GetAllJobStatusesResponse', mod.getAllJobStatuses(new Uint8Array(0)));
  assert.equal(all.all_job_statuses.job_status.length, 0);
  assert.equal(all.all_job_statuses.job_manager_status, 'STATUS_IDLE',
               'a pause with nothing to run is undone by the next poll');
  const cancelAll = decode('CancelAllJobsResponse', mod.cancelAllJobs(new Uint8Array(0)));
  assert.equal(cancelAll.status.success, true);
  const cleared = decode('ClearFinishedJobsResponse', mod.clearFinishedJobs(new Uint8Array(0)));
  assert.equal(cleared.status.success, true);
});

test('a Node Buffer from the shared pool is read as its own bytes', () => {
  // Small Buffers are slices of one shared allocation.
  const request = Buffer.from(encode('GetJobStatusRequest', {job_id: 31}));
  assert.ok(request.byteOffset > 0 || request.buffer.byteLength > request.length);
  const answer = decode('GetJobStatusResponse', mod.getJobStatus(request));
  assert.equal(answer.job_status.job_id, 31);
});

test('the process exits by itself after every kind of call', () => {
  const started = Date.now();
  const child = spawnSync(process.execPath, [path.join(__dirname, 'support', 'exit_child.js')], {
    env: {...process.env, HOME: home},
    encoding: 'utf8',
    timeout: 30000,
  });
  assert.equal(child.signal, null, `killed after ${Date.now() - started} ms: a handle stayed open`);
  assert.equal(child.status, 0, child.stderr);
  const summary = JSON.parse(child.stdout.trim().split('\n').pop());
  assert.equal(summary.entries, FUNCTIONS.length * 11);
  assert.ok(Date.now() - started < 15000);
});
