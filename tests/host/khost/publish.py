"""Instance files as the application publishes them, plus set-ups that
discovery must see through (stale instances, decoys)."""

import fcntl
import itertools
import json
import os
import secrets
import uuid
from pathlib import Path

_names = itertools.count(1)


def instances_dir(tmpdir):
    return Path(tmpdir) / "Kestrune" / "instances"


def default_tmpdir():
    return os.environ.get("TMPDIR") or "/tmp"


def _fresh_name():
    return "kestrune-%d-%d" % (os.getpid(), next(_names))


class Published:
    """One instance file and its lock file; holds the lock while `held`."""

    def __init__(self, path, session, port, secret, fd):
        self.path = Path(path)
        self.lock_path = Path(str(path) + ".lock")
        self.session = session
        self.port = port
        self.secret = secret
        self._fd = fd

    @property
    def held(self):
        return self._fd is not None

    def set_mtime(self, mtime):
        """Discovery orders by the lock file's time, not the JSON file's."""
        os.utime(self.lock_path, (mtime, mtime))

    def release(self):
        """Leaves both files behind, as a crashed application does."""
        if self._fd is not None:
            fcntl.flock(self._fd, fcntl.LOCK_UN)
            os.close(self._fd)
            self._fd = None

    def remove(self):
        self.release()
        for p in (self.path, self.lock_path):
            try:
                p.unlink()
            except FileNotFoundError:
                pass


def publish(tmpdir=None, *, name=None, session=None, port=0, secret=None,
            mtime=None, held=True, lock=True, content=None, size=None):
    """Writes `<tmpdir>/Kestrune/instances/<name>.json`.

    held=False leaves the lock file unlocked (stale instance), lock=False
    creates none. `content` replaces the JSON text (malformed files); a dict
    is written as JSON, a str or bytes as is. `size` pads the file with
    blanks to that many bytes, sparse, so the document stays valid and a
    file of gigabytes costs no disk.
    """
    folder = instances_dir(tmpdir or default_tmpdir())
    folder.mkdir(parents=True, exist_ok=True)
    session = str(uuid.uuid4()) if session is None else session
    secret = secrets.token_bytes(32) if secret is None else secret
    path = folder / ((name or _fresh_name()) + ".json")
    fd = None
    if lock:
        fd = os.open(str(path) + ".lock", os.O_RDWR | os.O_CREAT | os.O_CLOEXEC, 0o600)
        if held:
            fcntl.flock(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
        else:
            os.close(fd)
            fd = None
    if content is None:
        content = {"session": session, "rpc_port": port, "secret": secret.hex()}
    if isinstance(content, dict):
        content = json.dumps(content)
    if isinstance(content, str):
        content = content.encode("utf-8")
    # Written aside and renamed, so a reader never sees half a file.
    tmp = folder / (".%s.part" % path.name)
    fd_tmp = os.open(tmp, os.O_WRONLY | os.O_CREAT | os.O_TRUNC | os.O_CLOEXEC, 0o600)
    with os.fdopen(fd_tmp, "wb") as f:
        f.write(content)
        if size is not None and size > len(content):
            # Blanks around a JSON document are allowed; holes read as NULs, so
            # the padding is written where it is read first and the rest left sparse.
            pad = min(size - len(content), 1 << 20)
            f.write(b" " * pad)
            f.truncate(size)
    os.replace(tmp, path)
    pub = Published(path, session, port, secret, fd)
    if mtime is not None and lock:
        pub.set_mtime(mtime)
    return pub


def plant_symlink(tmpdir, name, target, *, lock_target=None):
    """`<name>.json` as a symbolic link to target; with lock_target, its lock
    file is a link too (for example to a live instance's lock)."""
    folder = instances_dir(tmpdir)
    folder.mkdir(parents=True, exist_ok=True)
    path = folder / (name + ".json")
    os.symlink(target, path)
    if lock_target is not None:
        os.symlink(lock_target, str(path) + ".lock")
    return path


def plant_fifo(tmpdir, name, *, held_lock=False):
    """`<name>.json` as a FIFO. With held_lock a live-looking lock file sits
    next to it, so a reader that opens the FIFO would block for ever.
    Returns (path, Published or None); release the Published when done."""
    folder = instances_dir(tmpdir)
    folder.mkdir(parents=True, exist_ok=True)
    path = folder / (name + ".json")
    os.mkfifo(path)
    pub = None
    if held_lock:
        fd = os.open(str(path) + ".lock", os.O_RDWR | os.O_CREAT | os.O_CLOEXEC, 0o600)
        fcntl.flock(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
        pub = Published(path, None, None, None, fd)
    return path, pub


def can_chown():
    return hasattr(os, "geteuid") and os.geteuid() == 0


def plant_foreign(tmpdir, name, *, uid=65534, gid=65534, **kw):
    """A live-looking instance whose files belong to another user. Needs root
    (see can_chown); the caller skips otherwise."""
    pub = publish(tmpdir, name=name, **kw)
    for p in (pub.path, pub.lock_path):
        if p.exists():
            os.chown(p, uid, gid)
    return pub
