#!/usr/bin/python3
"""SSH servers written with other libraries (asyncssh, paramiko's server mode, Twisted Conch), each offering every login method it has, as peers for velzar's interoperability tests."""

# python3 sim/interop.py --server asyncssh|paramiko|conch [--auth password,kbdint,publickey]
#     [--authorized-keys FILE] [--username velzar] [--password interop-pw] [--events FILE]
#
# asyncssh and paramiko run under the sim interpreter; Conch under the
# interop venv's (scripts/venvs.sh). Every server binds 127.0.0.1 on an
# ephemeral port, prints "READY <port>" and stops on SIGTERM or when stdin
# closes. What each serves, whatever the library:
#
#   exec "echo TEXT"   TEXT and a line feed, exit status 0; anything else:
#                      "unknown command" and exit status 127
#   shell              the prompt "interop$ "; each line typed is echoed
#                      (with CR LF), "echo TEXT" prints TEXT, "exit" ends the
#                      shell (exit status 0); then the prompt again
#
# Twisted Conch's server has no keyboard-interactive: asking for it is an error.

import argparse
import json
import signal
import socket
import sys
import threading
import warnings

import lifeline

warnings.filterwarnings('ignore', message='.*TripleDES.*')
warnings.filterwarnings('ignore', message='.*Blowfish.*')
warnings.filterwarnings('ignore', message='.*CAST5.*')
try:
    from cryptography.utils import CryptographyDeprecationWarning
    warnings.filterwarnings('ignore', category=CryptographyDeprecationWarning)
except ImportError:  # pragma: no cover
    pass

PROMPT = b'interop$ '
METHODS = ('password', 'kbdint', 'publickey')


class Events:
    def __init__(self, path):
        self._file = open(path, 'a', encoding='utf-8') if path else None
        self._lock = threading.Lock()

    def emit(self, event, **fields):
        if self._file is None:
            return
        record = {'event': event}
        record.update(fields)
        with self._lock:
            self._file.write(json.dumps(record) + '\n')
            self._file.flush()


def exec_output(command):
    """(output, exit status) of an exec request."""
    if command.startswith('echo '):
        return command[5:].encode('utf-8') + b'\n', 0
    return b'unknown command\n', 127


class ShellLogic:
    """The line-at-a-time shell every server runs: feed() takes what the client typed and returns what to write."""

    def __init__(self):
        self._pending = bytearray()
        self.done = False

    def start(self):
        return PROMPT

    def feed(self, data):
        self._pending += data
        out = bytearray()
        while not self.done:
            ends = [i for i in (self._pending.find(b'\r'), self._pending.find(b'\n')) if i >= 0]
            if not ends:
                break
            cut = min(ends)
            line = bytes(self._pending[:cut]).decode('utf-8', 'replace').strip()
            del self._pending[:cut + 1]
            if self._pending[:1] in (b'\n', b'\0') and cut >= 0:
                del self._pending[:1]
            out += line.encode('utf-8') + b'\r\n'
            if line == 'exit':
                self.done = True
                break
            if line.startswith('echo '):
                out += line[5:].encode('utf-8') + b'\r\n'
            elif line:
                out += b'unknown command\r\n'
            out += PROMPT
        return bytes(out)


def authorized_blobs(path):
    """The base64 key blobs of an authorized_keys file."""
    blobs = set()
    if path:
        with open(path) as stream:
            for line in stream:
                fields = line.split()
                if len(fields) >= 2 and not line.startswith('#'):
                    blobs.add(fields[1])
    return blobs


def ready(port):
    sys.stdout.write('READY %d\n' % port)
    sys.stdout.flush()


# --------------------------------------------------------------------------- asyncssh

def serve_asyncssh(args, events):
    import asyncio

    import asyncssh

    class Server(asyncssh.SSHServer):
        def begin_auth(self, username):
            return True

        def password_auth_supported(self):
            return 'password' in args.auth

        def validate_password(self, username, password):
            ok = username == args.username and password == args.password
            events.emit('auth', method='password', ok=ok)
            return ok

        def kbdint_auth_supported(self):
            return 'kbdint' in args.auth

        def get_kbdint_challenge(self, username, lang, submethods):
            return '', '', 'en-US', [('Password: ', False)]

        def validate_kbdint_response(self, username, responses):
            ok = username == args.username and list(responses) == [args.password]
            events.emit('auth', method='keyboard-interactive', ok=ok)
            return ok

        def public_key_auth_supported(self):
            return 'publickey' in args.auth

        def validate_public_key(self, username, key):
            ok = username == args.username and \
                key.export_public_key('openssh').split()[1].decode() in authorized_blobs(args.authorized_keys)
            events.emit('auth', method='publickey', ok=ok)
            return ok

    async def process(proc):
        if proc.command is not None:
            output, status = exec_output(proc.command)
            proc.stdout.write(output)
            proc.exit(status)
            return
        shell = ShellLogic()
        proc.stdout.write(shell.start())
        try:
            while not shell.done:
                data = await proc.stdin.read(4096)
                if not data:
                    break
                proc.stdout.write(shell.feed(data))
        except (asyncssh.BreakReceived, asyncssh.TerminalSizeChanged, asyncssh.SignalReceived):
            pass
        except (BrokenPipeError, ConnectionError):
            return
        proc.exit(0)

    async def main():
        loop = asyncio.get_running_loop()
        stop = lifeline.stop_event(loop)
        server = await asyncssh.create_server(
            Server, args.host, 0, server_host_keys=[asyncssh.generate_private_key('ssh-ed25519')],
            process_factory=process, encoding=None, line_editor=False, allow_pty=True, keepalive_interval=0)
        ready(server.sockets[0].getsockname()[1])
        await stop.wait()
        server.close()

    asyncio.run(main())


# --------------------------------------------------------------------------- paramiko

def serve_paramiko(args, events):
    import paramiko

    host_key = paramiko.ECDSAKey.generate()
    allowed = [m for m in ('password', 'keyboard-interactive', 'publickey')
               if {'keyboard-interactive': 'kbdint'}.get(m, m) in args.auth]

    class Server(paramiko.ServerInterface):
        def __init__(self):
            self.requests = {}

        def get_allowed_auths(self, username):
            return ','.join(allowed)

        def check_auth_password(self, username, password):
            ok = 'password' in args.auth and username == args.username and password == args.password
            events.emit('auth', method='password', ok=ok)
            return paramiko.AUTH_SUCCESSFUL if ok else paramiko.AUTH_FAILED

        def check_auth_interactive(self, username, submethods):
            if 'kbdint' not in args.auth:
                return paramiko.AUTH_FAILED
            query = paramiko.InteractiveQuery('', '')
            query.add_prompt('Password: ', False)
            return query

        def check_auth_interactive_response(self, responses):
            ok = list(responses) == [args.password]
            events.emit('auth', method='keyboard-interactive', ok=ok)
            return paramiko.AUTH_SUCCESSFUL if ok else paramiko.AUTH_FAILED

        def check_auth_publickey(self, username, key):
            ok = 'publickey' in args.auth and username == args.username and \
                key.get_base64() in authorized_blobs(args.authorized_keys)
            events.emit('auth', method='publickey', ok=ok)
            return paramiko.AUTH_SUCCESSFUL if ok else paramiko.AUTH_FAILED

        def check_channel_request(self, kind, chanid):
            if kind == 'session':
                return paramiko.OPEN_SUCCEEDED
            return paramiko.OPEN_FAILED_ADMINISTRATIVELY_PROHIBITED

        def check_channel_pty_request(self, channel, term, width, height, pixelwidth, pixelheight, modes):
            return True

        def check_channel_exec_request(self, channel, command):
            threading.Thread(target=run_exec, args=(channel, command.decode('utf-8', 'replace')),
                             daemon=True).start()
            return True

        def check_channel_shell_request(self, channel):
            threading.Thread(target=run_shell, args=(channel,), daemon=True).start()
            return True

    def run_exec(channel, command):
        try:
            output, status = exec_output(command)
            channel.sendall(output)
            channel.send_exit_status(status)
            channel.shutdown_write()
            channel.close()
        except (OSError, EOFError, paramiko.SSHException):
            pass

    def run_shell(channel):
        shell = ShellLogic()
        try:
            channel.sendall(shell.start())
            while not shell.done:
                data = channel.recv(4096)
                if not data:
                    break
                channel.sendall(shell.feed(data))
            channel.send_exit_status(0)
            channel.shutdown_write()
            channel.close()
        except (OSError, EOFError, paramiko.SSHException):
            pass

    def handle(conn):
        transport = paramiko.Transport(conn)
        transport.add_server_key(host_key)
        try:
            transport.start_server(server=Server())
            while transport.is_active():
                transport.join(1.0)
        except (OSError, EOFError, paramiko.SSHException):
            pass
        finally:
            transport.close()

    listener = socket.socket()
    listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    listener.bind((args.host, 0))
    listener.listen(64)
    stop = threading.Event()
    for signum in (signal.SIGTERM, signal.SIGINT):
        signal.signal(signum, lambda *_: stop.set())
    lifeline.watch_stdin(stop.set)

    def accept():
        while True:
            try:
                conn, _ = listener.accept()
            except OSError:
                return
            threading.Thread(target=handle, args=(conn,), daemon=True).start()

    threading.Thread(target=accept, daemon=True).start()
    ready(listener.getsockname()[1])
    while not stop.wait(0.2):
        pass
    listener.close()


# --------------------------------------------------------------------------- Twisted Conch

def serve_conch(args, events):
    import struct

    from cryptography.hazmat.primitives.asymmetric import ed25519
    from twisted.conch import avatar
    from twisted.conch.checkers import InMemorySSHKeyDB, SSHPublicKeyChecker
    from twisted.conch.interfaces import ISession
    from twisted.conch.ssh import factory, keys, session
    from twisted.cred import portal as cred_portal
    from twisted.cred.checkers import InMemoryUsernamePasswordDatabaseDontUse
    from twisted.internet import reactor
    from zope.interface import implementer

    if 'kbdint' in args.auth:
        sys.stderr.write('interop.py: Twisted Conch servers have no keyboard-interactive\n')
        sys.exit(2)

    class NoProcess:
        """Stands where Conch expects a process's transport: what the client types goes to `typed`."""

        def __init__(self, typed=None):
            self.typed = typed

        def write(self, data):
            if self.typed is not None:
                self.typed(data)

        def loseConnection(self):
            pass

    def finish(proto, status):
        # No process behind the channel: status, EOF and close are ours to send.
        channel = proto.session
        channel.conn.sendRequest(channel, b'exit-status', struct.pack('>L', status))
        channel.conn.sendEOF(channel)
        channel.loseConnection()

    @implementer(ISession)
    class Session:
        def __init__(self, user):
            self.user = user
            self.shell = None
            self.proto = None

        def getPty(self, term, window_size, modes):
            pass

        def windowChanged(self, window_size):
            pass

        def setEnv(self, name, value):
            raise NotImplementedError()

        def execCommand(self, proto, command):
            proto.transport = NoProcess()
            output, status = exec_output(command.decode('utf-8', 'replace'))
            proto.write(output)
            finish(proto, status)

        def openShell(self, proto):
            self.proto = proto
            self.shell = ShellLogic()
            proto.write(self.shell.start())
            shell = self.shell

            def typed(data):
                proto.write(shell.feed(data))
                if shell.done:
                    finish(proto, 0)

            proto.transport = NoProcess(typed)

        def eofReceived(self):
            pass

        def closed(self):
            pass

    class User(avatar.ConchUser):
        def __init__(self, username):
            avatar.ConchUser.__init__(self)
            self.username = username
            self.channelLookup[b'session'] = session.SSHSession

    from twisted.python import components
    components.registerAdapter(lambda user: Session(user), User, ISession)

    @implementer(cred_portal.IRealm)
    class Realm:
        def requestAvatar(self, avatar_id, mind, *interfaces):
            events.emit('auth', ok=True)
            return interfaces[0], User(avatar_id), lambda: None

    checkers = []
    if 'password' in args.auth:
        checkers.append(InMemoryUsernamePasswordDatabaseDontUse(**{args.username: args.password.encode()}))
    if 'publickey' in args.auth:
        public = []
        if args.authorized_keys:
            with open(args.authorized_keys, 'rb') as stream:
                public = [keys.Key.fromString(line.strip()) for line in stream if line.strip()]
        checkers.append(SSHPublicKeyChecker(InMemorySSHKeyDB({args.username.encode(): public})))
    host_key = keys.Key(ed25519.Ed25519PrivateKey.generate())

    class Factory(factory.SSHFactory):
        publicKeys = {b'ssh-ed25519': host_key.public()}
        privateKeys = {b'ssh-ed25519': host_key}
        portal = cred_portal.Portal(Realm(), checkers)

        def getPrimes(self):
            return None

    port = reactor.listenTCP(0, Factory(), interface=args.host)
    for signum in (signal.SIGTERM, signal.SIGINT):
        signal.signal(signum, lambda *_: reactor.callFromThread(reactor.stop))
    lifeline.watch_stdin(lambda: reactor.callFromThread(reactor.stop))
    ready(port.getHost().port)
    reactor.run(installSignalHandlers=False)


SERVERS = {'asyncssh': serve_asyncssh, 'paramiko': serve_paramiko, 'conch': serve_conch}


def main():
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument('--server', choices=sorted(SERVERS), required=True)
    parser.add_argument('--host', default='127.0.0.1')
    parser.add_argument('--auth', default='password,kbdint,publickey',
                        help='comma-separated: ' + ', '.join(METHODS))
    parser.add_argument('--authorized-keys', default=None, help='public keys publickey logins accept')
    parser.add_argument('--username', default='velzar')
    parser.add_argument('--password', default='interop-pw')
    parser.add_argument('--events', default=None, help='one JSON object per line for each login')
    args = parser.parse_args()
    args.auth = set(a for a in args.auth.split(',') if a)
    if not args.auth <= set(METHODS):
        parser.error('--auth takes %s' % ', '.join(METHODS))
    SERVERS[args.server](args, Events(args.events))


if __name__ == '__main__':
    main()
