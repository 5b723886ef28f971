'use strict';
// getApplicationInfo: the running version, merged with a version file
// served on 127.0.0.1 by the test.
const test = require('node:test');
const assert = require('node:assert/strict');

const {startServer, refusedPort, runChild} = require('./support/loopback_server');

const RUNNING = {major_version: 4, minor_version: 0, patch_version: 0, build_number: 224910143};

test('the version file is merged; broken or missing files leave the running version', async () => {
  const files = {
    '/good/dioptra-lathe/latest_version.json': JSON.stringify({
      latestVersionInfo: {majorVersion: 4, minorVersion: 1, buildNumber: 300},
      minimumCompatibleVersionInfo: {majorVersion: 3},
      versionInfo: {majorVersion: 9, minorVersion: 9, patchVersion: 9},
      updatePageUrl: 'https://example.invalid/update',
      somethingNew: {nested: [1, 2]},
    }),
    '/html/dioptra-lathe/latest_version.json': '<html>\u0001 not found</html>',
  };
  const server = await startServer((req) => (
    req.url in files ? {status: 200, body: files[req.url]} : {status: 404, body: 'missing'}));
  const refused = `http://127.0.0.1:${await refusedPort()}`;
  try {
    const servers = [`${server.base}/good`, `${server.base}/html`, refused, null];
    const child = await runChild(['appinfo', JSON.stringify(servers)]);
    assert.equal(child.signal, null);
    assert.equal(child.code, 0, child.stderr);
    const [good, html, down, unset] = child.result.results;

    for (const r of [good, html, down, unset]) {
      assert.deepEqual(r.immediate, [0x0a, 0x02, 0x08, 0x01], 'the immediate answer is status only');
      assert.equal(r.later, true, 'answered on a later tick');
      assert.equal(r.answer.status.success, true);
      assert.deepEqual(r.answer.info.version_info, RUNNING);
    }
    assert.deepEqual(good.answer.info.latest_version_info,
                     {major_version: 4, minor_version: 1, patch_version: 0, build_number: 300});
    assert.equal(good.answer.info.minimum_compatible_version_info.major_version, 3);
    assert.equal(good.answer.info.update_page_url, 'https://example.invalid/update');
    for (const r of [html, down, unset]) {
      assert.equal(r.answer.info.latest_version_info, null);
      assert.equal(r.answer.info.update_page_url, '');
    }
    assert.match(child.stderr, /Failed to parse latest_version\.json: <html>\\x01 not found<\/html>/,
                 'the broken body is logged escaped');

    const fetched = server.requests.map((r) => `${r.method} ${r.url}`);
    assert.deepEqual(fetched, ['GET /good/dioptra-lathe/latest_version.json',
                               'GET /html/dioptra-lathe/latest_version.json'],
                     'no traffic without a server; the call without callback comes after the unset one');
  } finally {
    await server.close();
  }
});

test('without a callback the version file is still fetched', async () => {
  const server = await startServer(() => ({status: 200, body: '{}'}));
  try {
    const child = await runChild(['appinfo', JSON.stringify([server.base])],
                                 {DIOPTRA_LATHE_VERSION_SERVER: server.base});
    assert.equal(child.code, 0, child.stderr);
    assert.equal(server.requests.length, 2, 'one fetch with and one without a callback');
  } finally {
    await server.close();
  }
});
