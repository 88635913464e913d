#!/usr/bin/python3
"""Many cheap simulated routers in one process: one port per device, minimal exec and shell, for fleet tests and benchmarks."""

# Runs under the sim interpreter (asyncssh 2.10), started through
# sim/launch.py (sim/fleet_launch.py starts several and collects their ports).
# Every device of a process shares one host key, one set of connection
# options and one event loop: a device costs one listening socket and a
# dictionary entry until a client connects, so the process spends its CPU on
# key exchanges and commands, not on bookkeeping.

import argparse
import asyncio
import os
import sys
import warnings

try:
    from cryptography.utils import CryptographyDeprecationWarning
    warnings.filterwarnings('ignore', category=CryptographyDeprecationWarning)
except ImportError:  # pragma: no cover - older cryptography
    pass

import asyncssh

import lifeline

VERSION = (
    'Cisco IOS Software, C2900 Software (C2900-UNIVERSALK9-M), Version 15.7(3)M5, RELEASE SOFTWARE (fc1)\r\n'
    'ROM: System Bootstrap, Version 15.0(1r)M16, RELEASE SOFTWARE (fc1)\r\n'
    '{hostname} uptime is {uptime} weeks, 2 days, 3 hours, 4 minutes\r\n'
    'System image file is "flash0:c2900-universalk9-mz.SPA.157-3.M5.bin"\r\n'
    'Processor board ID FTX{serial:08d}\r\n'
    'Configuration register is 0x2102\r\n')
INVALID = "% Invalid input detected at '^' marker.\r\n"


class Device:
    """One simulated router: its name, port and behaviour."""

    __slots__ = ('index', 'hostname', 'port', 'stalls')

    def __init__(self, index, hostname, stalls):
        self.index = index
        self.hostname = hostname
        self.port = 0
        self.stalls = stalls

    @property
    def prompt(self):
        return self.hostname + '#'

    def answer(self, command):
        """What `command` prints, prompt excluded."""
        words = command.split()
        if words[:2] == ['show', 'version']:
            return VERSION.format(hostname=self.hostname, uptime=1 + self.index % 50,
                                  serial=self.index)
        if words[:2] == ['show', 'clock']:
            return '*12:00:00.000 UTC Sat Dec 12 2026\r\n'
        if words[:1] == ['echo']:
            return command.partition(' ')[2] + '\r\n'
        if words[:2] == ['terminal', 'length'] or not words:
            return ''
        return INVALID


class Session(asyncssh.SSHServerSession):
    """One channel: an exec (answer, then close) or a shell (echo, prompt, answers)."""

    def __init__(self, device):
        self.device = device
        self.chan = None
        self.command = None
        self.line = bytearray()

    def connection_made(self, chan):
        self.chan = chan

    def pty_requested(self, term_type, term_size, term_modes):
        return True

    def shell_requested(self):
        return True

    def exec_requested(self, command):
        self.command = command.decode('utf-8', 'replace') if isinstance(command, bytes) else command
        return True

    def session_started(self):
        if self.command is not None:
            if self.device.stalls or self.command.strip() == 'stall':
                return  # says nothing, keeps the channel open
            text = self.device.answer(self.command.strip()) + self.device.prompt
            self.chan.write(text.encode('utf-8'))
            self.chan.write_eof()
            self.chan.exit(0)
        else:
            self.chan.write(('\r\n' + self.device.prompt).encode('ascii'))

    def data_received(self, data, datatype):
        if self.command is not None:
            return
        out = bytearray()
        for byte in data:
            if byte in (10, 13):
                if byte == 10 and self._after_cr:
                    self._after_cr = False
                    continue
                self._after_cr = byte == 13
                line = self.line.decode('utf-8', 'replace').strip()
                self.line.clear()
                out += b'\r\n'
                if line in ('exit', 'logout', 'quit'):
                    self.chan.write(bytes(out))
                    self.chan.exit(0)
                    return
                if (self.device.stalls and line) or line == 'stall':
                    self.chan.write(bytes(out))
                    return
                out += (self.device.answer(line) + self.device.prompt).encode('utf-8')
            else:
                self._after_cr = False
                self.line.append(byte)
                out.append(byte)  # echo, as a vty does
        if out:
            self.chan.write(bytes(out))

    _after_cr = False

    def eof_received(self):
        return True  # a stalling device keeps its channel open after the client's EOF


class FleetServer(asyncssh.SSHServer):
    """The server side of one connection; which device it is follows from the port it arrived on."""

    def __init__(self, fleet):
        self.fleet = fleet
        self.device = None

    def connection_made(self, conn):
        port = conn.get_extra_info('sockname')[1]
        self.device = self.fleet.by_port.get(port)

    def begin_auth(self, username):
        return True

    def password_auth_supported(self):
        return True

    def validate_password(self, username, password):
        return username == self.fleet.username and password == self.fleet.password

    def session_requested(self):
        return Session(self.device)


class Fleet:
    def __init__(self, args):
        self.username = args.username
        self.password = args.password
        stalls = {int(i) for i in args.stall.split(',') if i}
        self.devices = [Device(i, args.hostname_format.format(i), i in stalls)
                        for i in range(args.first, args.first + args.count)]
        self.by_port = {}


def raise_descriptor_limit(wanted):
    """Listening sockets and connections of every device need descriptors: ask for up to the hard limit."""
    try:
        import resource
    except ImportError:  # pragma: no cover - not POSIX
        return
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    if soft != resource.RLIM_INFINITY and soft < wanted:
        target = wanted if hard == resource.RLIM_INFINITY else min(wanted, hard)
        resource.setrlimit(resource.RLIMIT_NOFILE, (target, hard))


async def serve(args):
    loop = asyncio.get_running_loop()
    stop = lifeline.stop_event(loop, watch=not args.ignore_stdin)
    fleet = Fleet(args)
    raise_descriptor_limit(3 * args.count + 64)
    host_key = asyncssh.generate_private_key('ssh-ed25519')
    options = asyncssh.SSHServerConnectionOptions(
        server_factory=lambda: FleetServer(fleet),
        server_host_keys=[host_key],
        compression_algs=['none'],
        password_auth=True, kbdint_auth=False, public_key_auth=False,
        host_based_auth=False, gss_auth=False,
        allow_pty=True, line_editor=False, encoding=None,
        login_timeout=120, keepalive_interval=0)
    servers = []
    for device in fleet.devices:
        port = args.base_port + device.index - args.first if args.base_port else 0
        server = await loop.create_server(lambda: asyncssh.SSHServerConnection(loop, options),
                                          args.host, port, backlog=128, reuse_address=True)
        device.port = server.sockets[0].getsockname()[1]
        fleet.by_port[device.port] = device
        servers.append(server)
    public = host_key.export_public_key('openssh').decode('ascii').split()
    with open(args.ports_file + '.tmp', 'w') as out:
        for device in fleet.devices:
            out.write('%d %d %s %s %s\n' % (device.index, device.port, device.hostname, public[0], public[1]))
    os.rename(args.ports_file + '.tmp', args.ports_file)
    sys.stdout.write('READY %d\n' % fleet.devices[0].port)
    sys.stdout.flush()
    await stop.wait()
    for server in servers:
        server.close()


def main():
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument('--count', type=int, required=True, help='how many devices')
    parser.add_argument('--first', type=int, default=0, help='index of the first device')
    parser.add_argument('--host', default='127.0.0.1')
    parser.add_argument('--base-port', type=int, default=0,
                        help='port of the first device, the others follow (0: ephemeral ports)')
    parser.add_argument('--ports-file', required=True,
                        help='written before READY: "index port hostname keytype key" per device')
    parser.add_argument('--hostname-format', default='r{:04d}')
    parser.add_argument('--username', default='admin')
    parser.add_argument('--password', default='secret')
    parser.add_argument('--stall', default='',
                        help='comma-separated device indices whose commands never answer '
                             '(on every device, the command "stall" never answers)')
    parser.add_argument('--ignore-stdin', action='store_true')
    args = parser.parse_args()
    if args.count < 1:
        parser.error('--count must be at least 1')
    asyncio.run(serve(args))
    return 0


if __name__ == '__main__':
    sys.exit(main())
