"""python3 tests/host/khost --tmpdir DIR: publish and serve until stopped."""

import argparse
import os
import signal
import sys
import threading

if __package__ in (None, ""):
    # Run as a folder: make the package importable by its name.
    sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
    from khost import Host
else:
    from . import Host


def main(argv=None):
    ap = argparse.ArgumentParser(prog="khost", description="Simulated Kestrune application")
    ap.add_argument("--tmpdir", default=os.environ.get("TMPDIR") or "/tmp",
                    help="folder under which Kestrune/instances/ is published")
    ap.add_argument("--session", default=None)
    ap.add_argument("--version", default="1.2.0")
    args = ap.parse_args(argv)

    host = Host(args.tmpdir, session=args.session, version=args.version).start()
    stop = threading.Event()
    for sig in (signal.SIGINT, signal.SIGTERM):
        signal.signal(sig, lambda *_: stop.set())
    print("instance %s port %d" % (host.instance_path, host.port), flush=True)
    try:
        while not stop.wait(0.5):
            pass
    finally:
        host.stop()
    return 0


if __name__ == "__main__":
    sys.exit(main())
