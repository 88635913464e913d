"""Starts velzar's simulated devices and test servers (sim/*.py) as child processes, waits for their "READY <port>" line and stops them by process id."""

# Standard library only, and importable from CPython 3.7 to 3.13: the tests,
# the demo and the benchmarks each run under a different interpreter, while
# the servers themselves run under the sim interpreter (which has asyncssh).

import json
import os
import signal
import subprocess
import sys
import tempfile
import time

SIM_DIR = os.path.dirname(os.path.abspath(__file__))
REPO = os.path.dirname(SIM_DIR)
SYSTEM_PYTHON = '/usr/bin/python3'


def sim_python():
    """The interpreter that runs the servers: $VELZAR_SIM_PYTHON, else the
    project's sim venv if it was made, else Debian's python3."""
    chosen = os.environ.get('VELZAR_SIM_PYTHON')
    if chosen:
        return chosen
    venv = os.path.join(REPO, 'build', 'venv', 'sim', 'bin', 'python')
    if os.path.exists(venv):
        return venv
    return SYSTEM_PYTHON


def _tail(path, limit=4000):
    try:
        with open(path, 'rb') as stream:
            stream.seek(0, os.SEEK_END)
            size = stream.tell()
            stream.seek(max(0, size - limit))
            return stream.read().decode('utf-8', 'replace').strip()
    except OSError:
        return ''


class SimServer:
    """One server process on 127.0.0.1 and an ephemeral port.

    `script` is a file in sim/ (or a path), `args` its command line. The child
    gets a private temp folder (`workdir`) holding its stdout, stderr and, with
    `events=True`, the JSON-lines file passed as `--events`. It stops on
    stop(), on leaving a `with` block, or by itself when our end of its stdin
    closes (so a test process that dies does not leave it running).
    """

    def __init__(self, script, args=(), events=True, startup_timeout=30.0,
                 python=None, env=None, cwd=None):
        self.script = script
        self.process = None
        self.port = None
        self._tmp = tempfile.TemporaryDirectory(prefix='velzar-sim-')
        self.workdir = self._tmp.name
        self.events_path = os.path.join(self.workdir, 'events.jsonl') if events else None
        self._stdout_path = os.path.join(self.workdir, 'stdout')
        self._stderr_path = os.path.join(self.workdir, 'stderr')
        path = script if os.path.sep in script else os.path.join(SIM_DIR, script)
        argv = [python or sim_python(), path] + [str(a) for a in args]
        if self.events_path:
            open(self.events_path, 'w').close()  # readable at once, even before the first event
            argv += ['--events', self.events_path]
        self.argv = argv
        child_env = dict(os.environ)
        child_env.update(env or {})
        # Files rather than pipes: a chatty child can never block on a full pipe
        # that nobody reads, and nothing has to drain it in a thread.
        with open(self._stdout_path, 'wb') as out, open(self._stderr_path, 'wb') as err:
            try:
                self.process = subprocess.Popen(argv, stdin=subprocess.PIPE, stdout=out,
                                                stderr=err, env=child_env, cwd=cwd or REPO)
            except OSError:
                self._tmp.cleanup()
                raise
        try:
            self.port = self._wait_ready(startup_timeout)
        except BaseException:
            self.stop()
            raise

    @property
    def pid(self):
        return self.process.pid

    def _wait_ready(self, timeout):
        deadline = time.monotonic() + timeout
        delay = 0.002
        while True:
            with open(self._stdout_path, 'rb') as stream:
                first = stream.readline()
            if first.endswith(b'\n'):
                words = first.split()
                if len(words) == 2 and words[0] == b'READY' and words[1].isdigit():
                    return int(words[1])
                raise RuntimeError('%s printed %r instead of READY <port>; stderr: %s'
                                   % (self.script, first, self.stderr_text()))
            code = self.process.poll()
            if code is not None:
                raise RuntimeError('%s exited with status %s before it was ready; stderr: %s'
                                   % (self.script, code, self.stderr_text()))
            if time.monotonic() >= deadline:
                raise RuntimeError('%s was not ready after %.0f s; stderr: %s'
                                   % (self.script, timeout, self.stderr_text()))
            time.sleep(delay)
            delay = min(delay * 2, 0.02)

    def stderr_text(self):
        """What the child wrote to stderr so far (its last few KB)."""
        return _tail(self._stderr_path)

    # -- events ---------------------------------------------------------------

    def events(self, name=None, **match):
        """The server's event records so far, optionally only those named
        `name` whose fields equal the keyword arguments."""
        if not self.events_path:
            return []
        try:
            with open(self.events_path, encoding='utf-8') as stream:
                lines = stream.readlines()
        except FileNotFoundError:
            return []
        records = []
        for line in lines:
            if not line.endswith('\n'):
                break  # the server is still writing this one
            records.append(json.loads(line))
        return [r for r in records
                if (name is None or r.get('event') == name)
                and all(r.get(k) == v for k, v in match.items())]

    def wait_for_event(self, name, count=1, timeout=10.0, **match):
        """Waits until the server has recorded `count` events named `name`
        (matching the keyword arguments); returns them, or what there is at
        the timeout."""
        deadline = time.monotonic() + timeout
        while True:
            found = self.events(name, **match)
            if len(found) >= count or time.monotonic() >= deadline:
                return found
            time.sleep(0.02)

    # -- stopping ---------------------------------------------------------------

    def stop(self, timeout=10.0):
        """SIGTERM, then SIGKILL after `timeout`, by the child's pid; closes
        our streams and removes the temp folder. Safe to call twice."""
        process = self.process
        if process is not None:
            if process.poll() is None:
                try:
                    os.kill(process.pid, signal.SIGTERM)
                except ProcessLookupError:
                    pass
                try:
                    process.wait(timeout=timeout)
                except subprocess.TimeoutExpired:
                    try:
                        os.kill(process.pid, signal.SIGKILL)
                    except ProcessLookupError:
                        pass
                    process.wait()
            if process.stdin:
                try:
                    process.stdin.close()
                except OSError:
                    pass
        if self._tmp is not None:
            self._tmp.cleanup()
            self._tmp = None

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.stop()

    def __repr__(self):
        return '<SimServer %s port=%s pid=%s>' % (self.script, self.port,
                                                   self.process.pid if self.process else None)


def start(script, *args, **kwargs):
    """SimServer(script, args, **kwargs)."""
    return SimServer(script, args, **kwargs)


def start_router(*args, **kwargs):
    return SimServer('devices.py', ('--device', 'router') + tuple(args), **kwargs)


def start_tl1(*args, **kwargs):
    return SimServer('devices.py', ('--device', 'tl1') + tuple(args), **kwargs)


if __name__ == '__main__':
    # By hand: python3 sim/launch.py devices.py --device router
    with SimServer(sys.argv[1], sys.argv[2:], events=False) as server:
        print('%s listening on 127.0.0.1:%d (pid %d); Ctrl-C stops it'
              % (sys.argv[1], server.port, server.pid))
        try:
            server.process.wait()
        except KeyboardInterrupt:
            pass
