#!/usr/bin/env python3
"""Serves OpenSSH's sshd (one `sshd -i` per connection) or dropbear on an ephemeral 127.0.0.1 port, each with a configuration of its own, as real-world peers for velzar's tests and benchmarks."""

# Standard library only: it runs under any python3. For sshd we bind the port
# ourselves and hand each accepted socket to `sshd -i`, so there is no race
# between choosing a free port and sshd binding it; dropbear binds port 0
# itself and we read which port it got.

import argparse
import os
import pwd
import select
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time

SSHD = '/usr/sbin/sshd'
DROPBEAR = '/usr/sbin/dropbear'
SSH_KEYGEN = 'ssh-keygen'
PRIVSEP_DIR = '/run/sshd'
AUTH_METHODS = ('password', 'kbdint', 'publickey')

CONFIG = """\
HostKey {host_key}
# Only the methods asked for, for one local test account.
PasswordAuthentication {password}
KbdInteractiveAuthentication {kbdint}
# keyboard-interactive prompts come from PAM (its "sshd" service).
UsePAM {kbdint}
PubkeyAuthentication {publickey}
AuthorizedKeysFile {authorized_keys}
PermitRootLogin no
PermitEmptyPasswords no
AllowUsers {user}
StrictModes no
PidFile none
UseDNS no
LogLevel {log_level}
MaxAuthTries {max_auth_tries}
ClientAliveInterval 0
# Benchmarks run ~20 connections at once and thousands of exec channels on
# each, one after another.
MaxStartups 100
MaxSessions 1000
PrintMotd no
PrintLastLog no
X11Forwarding no
AllowTcpForwarding no
# No Subsystem lines: without them sshd offers no subsystem at all.
"""


def fail(message):
    sys.stderr.write('sshd_inetd.py: %s\n' % message)
    sys.exit(2)


def _stat(pid):
    """(ppid, start time) of a process, or None once it is gone."""
    try:
        with open('/proc/%d/stat' % pid) as f:
            fields = f.read().rsplit(')', 1)[1].split()
    except (OSError, IndexError):
        return None
    return int(fields[1]), int(fields[19])


def process_tree(root):
    """root and all its descendants, each as (pid, start time)."""
    children = {}
    for entry in os.listdir('/proc'):
        if entry.isdigit():
            info = _stat(int(entry))
            if info:
                children.setdefault(info[0], []).append((int(entry), info[1]))
    tree = []
    todo = [(root, _stat(root)[1])] if _stat(root) else []
    while todo:
        pid, start = todo.pop()
        tree.append((pid, start))
        todo.extend(children.get(pid, []))
    return tree


def stop_sessions(children):
    """End every session with all it started, not just the sshd we spawned.

    sshd runs each command in a new session (setsid), so killing sshd's
    process group would miss it, and a command like "sleep 30" would outlive
    us; walk the parent links instead.
    """
    procs = [p for child in children if child.poll() is None
             for p in process_tree(child.pid)]
    for sig in (signal.SIGTERM, signal.SIGKILL):
        alive = [(pid, start) for pid, start in procs
                 if (_stat(pid) or (0, None))[1] == start]
        for pid, _ in alive:
            try:
                os.kill(pid, sig)
            except OSError:
                pass
        deadline = time.monotonic() + 0.5
        for child in children:
            try:
                child.wait(timeout=max(0.0, deadline - time.monotonic()))
            except subprocess.TimeoutExpired:
                pass
        procs = alive


def yes(flag):
    return 'yes' if flag else 'no'


def install_key(source, target):
    """A private key the server may use: ours, mode 0600 (sshd refuses others)."""
    shutil.copyfile(source, target)
    os.chmod(target, 0o600)


def sshd_config(workdir, args, auth):
    host_key = os.path.join(workdir, 'host_key')
    if args.host_key:
        install_key(args.host_key, host_key)
    else:
        subprocess.run([SSH_KEYGEN, '-t', args.host_key_type, '-N', '', '-q', '-f', host_key],
                       check=True, stdin=subprocess.DEVNULL)
    authorized_keys = 'none'
    if args.authorized_keys:
        # sshd reads it as the user logging in: a copy the user can reach.
        authorized_keys = os.path.join(workdir, 'authorized_keys')
        shutil.copyfile(args.authorized_keys, authorized_keys)
        os.chmod(authorized_keys, 0o644)
    text = CONFIG.format(host_key=host_key, user=args.user, password=yes('password' in auth),
                         kbdint=yes('kbdint' in auth), publickey=yes('publickey' in auth),
                         authorized_keys=authorized_keys, log_level=args.log_level,
                         max_auth_tries=args.max_auth_tries)
    if 'publickey' in auth and args.pubkey_algorithms != 'default':
        # libssh2 1.10 signs with RSA as "ssh-rsa" (SHA-1) only, which
        # OpenSSH 8.8 and later refuse unless told otherwise.
        text += 'PubkeyAcceptedAlgorithms %s\n' % (args.pubkey_algorithms or '+ssh-rsa')
    for option, value in (('KexAlgorithms', args.kex), ('Ciphers', args.ciphers),
                          ('MACs', args.macs), ('HostKeyAlgorithms', args.host_key_algorithms)):
        if value:
            text += '%s %s\n' % (option, value)
    if args.banner:
        text += 'Banner %s\n' % args.banner
    for line in args.config:
        text += line + '\n'
    config = os.path.join(workdir, 'sshd_config')
    with open(config, 'w') as f:
        f.write(text)
    # Catch a bad configuration here, once, rather than in every connection.
    check = subprocess.run([SSHD, '-t', '-f', config], stdin=subprocess.DEVNULL,
                           stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
    if check.returncode != 0:
        raise RuntimeError('sshd rejects the generated configuration: %s'
                           % check.stdout.decode(errors='replace').strip())
    argv = [SSHD, '-i', '-f', config]
    return argv + (['-E', args.log_file] if args.log_file else ['-e'])


def dropbear_command(workdir, args, auth):
    host_key = os.path.join(workdir, 'host_key')
    if args.host_key:
        subprocess.run(['dropbearconvert', 'openssh', 'dropbear', args.host_key, host_key],
                       check=True, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                       stderr=subprocess.PIPE)
    else:
        subprocess.run(['dropbearkey', '-t', args.host_key_type, '-f', host_key],
                       check=True, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                       stderr=subprocess.DEVNULL)
    # Not inetd mode: there dropbear logs to syslog only. In the foreground
    # it binds port 0 as asked and logs to stderr; listening_port() finds
    # the port it got.
    argv = [DROPBEAR, '-F', '-E', '-m', '-w', '-p', '127.0.0.1:0', '-P', os.path.join(workdir, 'pid'),
            '-r', host_key, '-T', str(args.max_auth_tries)]
    if not args.host_key and args.host_key_type != 'rsa':
        # dropbear 2022.83 offers rsa-sha2-256 whatever keys it has, and
        # fails an assertion when a client picks it without an RSA key.
        rsa_key = os.path.join(workdir, 'host_key_rsa')
        subprocess.run(['dropbearkey', '-t', 'rsa', '-s', '2048', '-f', rsa_key], check=True,
                       stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        argv += ['-r', rsa_key]
    if 'password' not in auth:
        argv.append('-s')
    if args.banner:
        argv += ['-b', args.banner]
    if 'publickey' not in auth or not args.authorized_keys:
        return argv
    # dropbear only reads ~/.ssh/authorized_keys. Rather than touch the
    # account's real home, the server sees a home of ours mounted over it,
    # in a mount namespace of its own.
    home = pwd.getpwnam(args.user).pw_dir
    fake = os.path.join(workdir, 'home')
    os.makedirs(os.path.join(fake, '.ssh'))
    for folder in (fake, os.path.join(fake, '.ssh')):
        os.chmod(folder, 0o755)
    keys = os.path.join(fake, '.ssh', 'authorized_keys')
    shutil.copyfile(args.authorized_keys, keys)
    os.chmod(keys, 0o644)
    return (['unshare', '--mount', '--propagation', 'private', '--', 'sh', '-c',
             'mount --bind "$1" "$2" && shift 2 && exec "$@"', 'sh', fake, home] + argv)


def listening_port(pid):
    """The 127.0.0.1 TCP port process pid listens on, or None (yet)."""
    inodes = set()
    try:
        for fd in os.listdir('/proc/%d/fd' % pid):
            target = os.readlink('/proc/%d/fd/%s' % (pid, fd))
            if target.startswith('socket:['):
                inodes.add(target[8:-1])
        with open('/proc/net/tcp') as table:
            rows = table.read().splitlines()[1:]
    except OSError:
        return None
    for row in rows:
        fields = row.split()
        if fields[3] == '0A' and fields[9] in inodes:  # 0A: LISTEN
            return int(fields[1].split(':')[1], 16)
    return None


def check_namespaces():
    probe = subprocess.run(['unshare', '--mount', '--propagation', 'private', 'true'],
                           stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                           stderr=subprocess.DEVNULL)
    return probe.returncode == 0


def main():
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument('--server', choices=('sshd', 'dropbear'), default='sshd')
    parser.add_argument('--user', default='velzartest',
                        help='the only account allowed to log in')
    parser.add_argument('--auth', default='password',
                        help='comma-separated: password, kbdint (sshd: PAM), publickey')
    parser.add_argument('--authorized-keys', default=None, metavar='FILE',
                        help='public keys accepted for publickey logins')
    parser.add_argument('--host-key', default=None, metavar='FILE',
                        help='private host key (OpenSSH format) instead of a new one')
    parser.add_argument('--host-key-type', default='ecdsa', choices=('ecdsa', 'ed25519', 'rsa'),
                        help='type of the host key made when --host-key is not given')
    parser.add_argument('--kex', default=None, help='sshd KexAlgorithms')
    parser.add_argument('--ciphers', default=None, help='sshd Ciphers')
    parser.add_argument('--macs', default=None, help='sshd MACs')
    parser.add_argument('--host-key-algorithms', default=None, help='sshd HostKeyAlgorithms')
    parser.add_argument('--pubkey-algorithms', default=None,
                        help='sshd PubkeyAcceptedAlgorithms (default +ssh-rsa; '
                             '"default": what sshd accepts by itself)')
    parser.add_argument('--banner', default=None, metavar='FILE',
                        help='text shown before login (SSH auth banner)')
    parser.add_argument('--max-auth-tries', type=int, default=6)
    parser.add_argument('--log-file', default=None, metavar='FILE',
                        help='server log (sshd: LogLevel --log-level; dropbear: its stderr)')
    parser.add_argument('--log-level', default=None,
                        help='sshd LogLevel (default DEBUG1 with --log-file, else ERROR)')
    parser.add_argument('--config', action='append', default=[], metavar='LINE',
                        help='one more sshd_config line (repeatable)')
    args = parser.parse_args()
    auth = [a for a in args.auth.split(',') if a]
    if not auth or any(a not in AUTH_METHODS for a in auth):
        fail('--auth takes %s' % ', '.join(AUTH_METHODS))
    if args.log_level is None:
        args.log_level = 'DEBUG1' if args.log_file else 'ERROR'

    if os.geteuid() != 0:
        fail('must run as root: %s switches to the user who logs in' % args.server)
    program = SSHD if args.server == 'sshd' else DROPBEAR
    if not os.access(program, os.X_OK):
        fail('%s not found (install %s)' % (program, 'openssh-server' if args.server == 'sshd'
                                            else 'dropbear-bin'))
    if args.server == 'dropbear':
        if 'kbdint' in auth:
            fail('dropbear has no keyboard-interactive authentication')
        if args.kex or args.ciphers or args.macs or args.host_key_algorithms or args.config:
            fail('dropbear fixes its algorithms and options at build time')
        if 'publickey' in auth and args.authorized_keys and not check_namespaces():
            fail('dropbear publickey logins need mount namespaces (unshare --mount)')
    try:
        pwd.getpwnam(args.user)
    except KeyError:
        fail('no local account %r (scripts/create-test-account.sh creates it)'
             % args.user)
    # sshd refuses to start without its privilege separation directory.
    os.makedirs(PRIVSEP_DIR, mode=0o755, exist_ok=True)

    # Signals and stdin EOF only write to this pipe; the accept loop below
    # notices and shuts down in one place.
    wake_r, wake_w = os.pipe()

    def wake(*_):
        try:
            os.write(wake_w, b'x')
        except OSError:
            pass

    signal.signal(signal.SIGTERM, wake)
    signal.signal(signal.SIGINT, wake)

    def watch_stdin():
        # Stop when stdin reaches EOF, so a test that dies does not leave us running.
        try:
            while os.read(0, 65536):
                pass
        except OSError:
            pass
        wake()

    workdir = tempfile.mkdtemp(prefix='velzar-%s-' % args.server)
    # The account logging in must reach its keys in here; nobody may list it.
    os.chmod(workdir, 0o711)
    children = []
    listener = None
    daemon = None
    log = None
    try:
        if args.server == 'sshd':
            command = sshd_config(workdir, args, auth)
            listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
            listener.bind(('127.0.0.1', 0))
            listener.listen(128)
            port = listener.getsockname()[1]
        else:
            command = dropbear_command(workdir, args, auth)
            if args.log_file:
                log = open(args.log_file, 'ab')
            daemon = subprocess.Popen(command, stdin=subprocess.DEVNULL,
                                      stdout=subprocess.DEVNULL, stderr=log, close_fds=True)
            children.append(daemon)
            deadline = time.monotonic() + 20
            port = None
            while port is None:
                if daemon.poll() is not None:
                    raise RuntimeError('dropbear exited with status %d (see its log)'
                                       % daemon.returncode)
                if time.monotonic() > deadline:
                    raise RuntimeError('dropbear did not listen within 20 s')
                time.sleep(0.01)
                port = listening_port(daemon.pid)
        sys.stdout.write('READY %d\n' % port)
        sys.stdout.flush()
        threading.Thread(target=watch_stdin, daemon=True).start()

        while True:
            waiting = [wake_r] + ([listener] if listener else [])
            ready, _, _ = select.select(waiting, [], [], 1.0)
            if args.server == 'sshd':
                # Reap finished sessions so they do not pile up as zombies.
                children = [c for c in children if c.poll() is None]
            elif daemon.poll() is not None:
                raise RuntimeError('dropbear exited with status %d' % daemon.returncode)
            if wake_r in ready:
                break
            if listener in ready:
                conn, _ = listener.accept()
                with conn:
                    conn.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
                    children.append(subprocess.Popen(command, stdin=conn, stdout=conn,
                                                     close_fds=True))
    except subprocess.CalledProcessError as exc:
        fail('%s: %s' % (exc, (exc.stderr or b'').decode(errors='replace').strip()))
    except (OSError, RuntimeError) as exc:
        fail(str(exc))
    finally:
        if listener is not None:
            listener.close()
        stop_sessions(children)
        if log is not None:
            log.close()
        shutil.rmtree(workdir, ignore_errors=True)
    return 0


if __name__ == '__main__':
    sys.exit(main())
