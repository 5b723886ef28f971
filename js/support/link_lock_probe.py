#!/usr/bin/python3
"""What a folder does with a name given by link and a lock taken before.

    link_lock_probe.py FOLDER
    link_lock_probe.py --held FILE...

The second form prints {"held": [bool...]}: whether another process holds
a write lock on each FILE still there (its open file description lock is
refused).

Makes a hidden file in FOLDER, takes an open file description lock on it,
links it to a second name and unlinks the first (as a record is published
where the folder cannot rename without replacing), then tries the same lock
through the second name. Prints one JSON line:
  {"new_inode": bool,       the linked name shows another inode number
   "lock_covers": bool}     the lock taken first is seen on the linked name
Removes what it made.
"""
import fcntl
import json
import os
import struct
import sys

F_OFD_SETLK = 37


def try_lock(fd):
    try:
        fcntl.fcntl(fd, F_OFD_SETLK, struct.pack("hhqqi", fcntl.F_WRLCK, os.SEEK_SET, 0, 0, 0))
        return True
    except OSError:
        return False


if sys.argv[1] == "--held":
    held = []
    for name in sys.argv[2:]:
        try:
            fd = os.open(name, os.O_RDWR)
        except FileNotFoundError:
            # Dropped since it was listed: a record replaced by another.
            continue
        try:
            held.append(not try_lock(fd))
        finally:
            os.close(fd)
    print(json.dumps({"held": held}))
    sys.exit(0)

folder = sys.argv[1]
hidden = os.path.join(folder, ".link-lock-probe")
published = os.path.join(folder, "link-lock-probe")
first = os.open(hidden, os.O_RDWR | os.O_CREAT | os.O_EXCL, 0o600)
try:
    assert try_lock(first), "the first lock was refused"
    before = os.fstat(first).st_ino
    os.link(hidden, published)
    os.unlink(hidden)
    second = os.open(published, os.O_RDWR)
    try:
        print(json.dumps({"new_inode": os.stat(published).st_ino != before,
                          "lock_covers": not try_lock(second)}))
    finally:
        os.close(second)
finally:
    os.close(first)
    for name in (hidden, published):
        try:
            os.unlink(name)
        except FileNotFoundError:
            pass
