'use strict';
// A network home as lab and office machines mount it: sshfs, whose "ssh"
// is a script that runs the SFTP server itself, so that nothing leaves the
// machine. Each mount of the server folder is another FUSE connection, with
// locks of its own, as another machine's mount of the same share is.
const fs = require('node:fs');
const path = require('node:path');
const {spawnSync} = require('node:child_process');

const {fuseUnavailable, mountedAt} = require('./lathe');

const SFTP_SERVER = '/usr/lib/openssh/sftp-server';

// Why sshfs cannot be mounted here, or null.
function sshfsUnavailable() {
  if (process.getuid() !== 0) return 'needs root to mount sshfs for the hosts';
  const fuse = fuseUnavailable();
  if (fuse) return fuse;
  if (spawnSync('sshfs', ['--version']).error) return 'sshfs is not installed';
  if (!fs.existsSync(SFTP_SERVER)) return `${SFTP_SERVER} is not installed (openssh-sftp-server)`;
  return null;
}

// Serves `dir`/`name`-server for `body({server, mount})`; mount(at) mounts
// it at `at` (made when missing) and answers `at`. Skips `t` where sshfs
// cannot be mounted. Every mount made is gone after.
async function withSshfsShare(t, dir, name, body) {
  const why = sshfsUnavailable();
  if (why) return t.skip(why);
  const server = path.join(dir, `${name}-server`);
  fs.mkdirSync(server, {recursive: true});
  fs.chmodSync(server, 0o755);
  const ssh = path.join(dir, `${name}-ssh`);
  fs.writeFileSync(ssh, `#!/bin/sh\nexec ${SFTP_SERVER}\n`, {mode: 0o755});
  const mounts = [];
  const mount = (at) => {
    fs.mkdirSync(at, {recursive: true});
    const r = spawnSync('sshfs', ['-o', `ssh_command=${ssh}`, `localhost:${server}`, at], {encoding: 'utf8'});
    if (r.status !== 0 || !mountedAt(at)) throw new Error(`sshfs did not mount ${at}: ${r.stderr}`);
    mounts.push(at);
    return at;
  };
  try {
    await body({server, mount});
  } finally {
    for (const at of mounts.reverse()) {
      if (spawnSync('fusermount3', ['-u', at]).status !== 0) spawnSync('umount', ['-l', at]);
    }
  }
}

// What `folder` does with a name given by link after a lock was taken
// (support/link_lock_probe.py): {new_inode, lock_covers}.
const linkAndLock = (folder) => JSON.parse(spawnSync(
    '/usr/bin/python3', [path.join(__dirname, 'link_lock_probe.py'), folder], {encoding: 'utf8'}).stdout);

// Whether another process holds a write lock on each of `files`, seen
// from this process's mount of them.
const lockedFiles = (files) => JSON.parse(spawnSync(
    '/usr/bin/python3', [path.join(__dirname, 'link_lock_probe.py'), '--held', ...files], {encoding: 'utf8'}).stdout).held;

module.exports = {SFTP_SERVER, sshfsUnavailable, withSshfsShare, linkAndLock, lockedFiles};
