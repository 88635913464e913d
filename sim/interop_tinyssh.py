#!/usr/bin/env python3
"""Serves tinysshd (publickey logins only, one `tinysshd` per connection) on an ephemeral 127.0.0.1 port, with host keys and authorized keys of its own, as a peer for velzar's interoperability tests."""

# Standard library only; needs root, the Debian package tinysshd, the local
# test account and mount namespaces. tinysshd reads only the account's
# ~/.ssh/authorized_keys: rather than touch the real home, each tinysshd sees
# a home of ours mounted over it, in a mount namespace of its own.
#
#   python3 sim/interop_tinyssh.py --user velzartest --authorized-keys FILE [--log-file FILE]

import argparse
import os
import pwd
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading

TINYSSHD = '/usr/sbin/tinysshd'
MAKEKEY = '/usr/sbin/tinysshd-makekey'


def fail(message):
    sys.stderr.write('interop_tinyssh.py: %s\n' % message)
    sys.exit(2)


def main():
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument('--user', default='velzartest')
    parser.add_argument('--host', default='127.0.0.1')
    parser.add_argument('--authorized-keys', required=True, metavar='FILE')
    parser.add_argument('--log-file', default=None, help="tinysshd's messages (-v)")
    args = parser.parse_args()
    if os.geteuid() != 0:
        fail('tinysshd needs root')
    if not os.access(TINYSSHD, os.X_OK):
        fail('%s is not installed (Debian package tinysshd)' % TINYSSHD)
    try:
        home = pwd.getpwnam(args.user).pw_dir
    except KeyError:
        fail('no account %s (scripts/create-test-account.sh)' % args.user)

    workdir = tempfile.mkdtemp(prefix='velzar-tinyssh-')
    try:
        keydir = os.path.join(workdir, 'sshkeydir')
        subprocess.run([MAKEKEY, keydir], check=True, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                       stderr=subprocess.PIPE)
        fake = os.path.join(workdir, 'home')
        os.makedirs(os.path.join(fake, '.ssh'))
        for folder in (workdir, fake, os.path.join(fake, '.ssh')):
            os.chmod(folder, 0o755)
        keys = os.path.join(fake, '.ssh', 'authorized_keys')
        shutil.copyfile(args.authorized_keys, keys)
        os.chmod(keys, 0o644)
        uid = pwd.getpwnam(args.user).pw_uid
        # tinysshd refuses an authorized_keys file that others may write or that is not the user's.
        for path in (fake, os.path.join(fake, '.ssh'), keys):
            os.chown(path, uid, -1)
        argv = ['unshare', '--mount', '--propagation', 'private', '--', 'sh', '-c',
                'mount --bind "$1" "$2" && shift 2 && exec "$@"', 'sh', fake, home, TINYSSHD, '-v', keydir]
        log = open(args.log_file, 'ab') if args.log_file else subprocess.DEVNULL

        listener = socket.socket()
        listener.bind((args.host, 0))
        listener.listen(64)
        stop = threading.Event()
        children = []
        lock = threading.Lock()

        def accept():
            while not stop.is_set():
                try:
                    conn, _ = listener.accept()
                except OSError:
                    return
                with conn:
                    child = subprocess.Popen(argv, stdin=conn, stdout=conn, stderr=log, close_fds=True)
                with lock:
                    children.append(child)
                    children[:] = [c for c in children if c.poll() is None]

        def stdin_eof():
            try:
                while os.read(0, 65536):
                    pass
            except OSError:
                pass
            stop.set()

        for signum in (signal.SIGTERM, signal.SIGINT):
            signal.signal(signum, lambda *_: stop.set())
        threading.Thread(target=accept, daemon=True).start()
        threading.Thread(target=stdin_eof, daemon=True).start()
        sys.stdout.write('READY %d\n' % listener.getsockname()[1])
        sys.stdout.flush()
        while not stop.wait(0.2):
            pass
        listener.close()
        with lock:
            for child in children:
                if child.poll() is None:
                    child.terminate()
            for child in children:
                try:
                    child.wait(timeout=5)
                except subprocess.TimeoutExpired:
                    child.kill()
                    child.wait()
    finally:
        shutil.rmtree(workdir, ignore_errors=True)


if __name__ == '__main__':
    main()
