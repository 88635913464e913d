"""Runs one benchmark workload with velzar (PyVelzarClient, or velzar.Client with --api client) and prints one JSON object per line."""

# Runs under the interpreter velzar was built for, with its build folder on
# PYTHONPATH. The command line mirrors velzar_floor's and peer_worker.py's:
#
#   velzar_worker.py [--api velzar|client] [--algorithms CHOICES] --port P [--user U] [--password PW]
#                    [--server-pid PID] MODE ...
#     connect N                         N x connect() (TCP, handshake, password auth)
#     echo N CMD                        N round trips of CMD on one connection
#     output CMD                        one CMD with no prompt: ends at end of file
#     prompt CMD REGEX                  one CMD ending at the prompt REGEX
#     devices M K CMD                   M clients from a thread pool, each connect + K x CMD
#     memory CLIENTS COMMANDS WARMUP CMD
#                                       RSS with CLIENTS connected clients, then RSS growth
#                                       over COMMANDS x CMD after WARMUP of them
#     shell KIND N CMD [SETUP...]       (client only) one Client.shell(): SETUP lines, then N x
#                                       Shell.command(CMD); KIND router or bash (worker_common)
#
# --api velzar runs PyVelzarClient.send, --api client velzar.Client.run (its
# Result's raw bytes read inside the measured time; decoding .output is timed
# on its own). --algorithms "cipher=aes256-ctr;mac=hmac-sha1" (client only)
# sets velzar.Client's preferences.

import json
import os
import sys
import time
from concurrent.futures import ThreadPoolExecutor

HOST = '127.0.0.1'
COMMAND_TIMEOUT_MS = 600000
READ_TIMEOUT_MS = 60000

# connect() prints progress lines on file descriptor 1, which would garble our
# JSON and cost terminal time inside the measurement: results go to a private
# copy of fd 1, and fd 1 itself goes to /dev/null.
_results = os.fdopen(os.dup(1), 'w')
_devnull = os.open(os.devnull, os.O_WRONLY)
os.dup2(_devnull, 1)
os.close(_devnull)

import velzar  # noqa: E402  (after the fd swap on purpose)
from velzar._velzar_wrapper import PyVelzarClient  # noqa: E402
from worker_common import SHELL_KINDS, ServerCpu, cpu_seconds, workload_parser  # noqa: E402


def emit(**record):
    _results.write(json.dumps(record) + '\n')
    _results.flush()


def rss_bytes():
    with open('/proc/self/statm') as f:
        return int(f.read().split()[1]) * os.sysconf('SC_PAGE_SIZE')


class Wrapper:
    """PyVelzarClient: send() returns str, counted in bytes as the device sent them."""

    def __init__(self, args):
        self.client = PyVelzarClient(HOST, args.user, args.password, '', True, args.port,
                                     COMMAND_TIMEOUT_MS, READ_TIMEOUT_MS, 'vt100', False)

    def connect(self):
        self.client.connect()

    def algorithms(self):
        return {}  # libssh2's own defaults: what the floor negotiates

    def run(self, command, prompt=None):
        if prompt:
            return self.client.send(command, expected_prompt=prompt)
        return self.client.send(command)

    @staticmethod
    def size(out):
        return len(out.encode('utf-8', 'surrogateescape'))

    def close(self):
        self.client.disconnect()


class Client:
    """velzar.Client: run() returns a Result; its raw bytes are read inside the measured time."""

    def __init__(self, args):
        self.client = velzar.Client(HOST, args.port, username=args.user, password=args.password,
                                    verify_host_key=False, algorithms=args.algorithms or None,
                                    connect_timeout=COMMAND_TIMEOUT_MS / 1000.0,
                                    command_timeout=COMMAND_TIMEOUT_MS / 1000.0,
                                    read_timeout=READ_TIMEOUT_MS / 1000.0)

    def connect(self):
        self.client.connect()

    def algorithms(self):
        return self.client.algorithms

    def run(self, command, prompt=None):
        result = self.client.run(command, prompt=prompt)
        result.raw  # what a caller reads: part of the cost
        return result

    @staticmethod
    def size(result):
        return len(result.raw)

    def close(self):
        self.client.close()


def make_client(args):
    return Client(args) if args.api == 'client' else Wrapper(args)


def workload_connect(args):
    for i in range(args.n):
        client = make_client(args)
        t0 = time.perf_counter()
        client.connect()
        seconds = time.perf_counter() - t0
        emit(mode='connect', i=i, seconds=seconds, **(client.algorithms() if i == 0 else {}))
        client.close()


def workload_echo(args):
    client = make_client(args)
    client.connect()
    for i in range(args.n):
        t0 = time.perf_counter()
        out = client.run(args.command)
        emit(mode='echo', i=i, seconds=time.perf_counter() - t0, bytes=client.size(out))
    client.close()


def workload_output(args):
    client = make_client(args)
    client.connect()
    server = ServerCpu(args.server_pid)
    c0, t0 = cpu_seconds(), time.perf_counter()
    out = client.run(args.command, args.regex if args.mode == 'prompt' else None)
    seconds, cpu = time.perf_counter() - t0, cpu_seconds() - c0
    record = dict(mode=args.mode, seconds=seconds, cpu=cpu, bytes=client.size(out), **server.measure())
    if args.api == 'client':
        t0 = time.perf_counter()
        out.output
        record['decode'] = time.perf_counter() - t0
        record.update(client.algorithms())
    emit(**record)
    client.close()


def workload_devices(args):
    def one(_):
        client = make_client(args)
        client.connect()
        total = sum(client.size(client.run(args.command)) for _ in range(args.k))
        client.close()
        return total

    t0 = time.perf_counter()
    with ThreadPoolExecutor(max_workers=args.m) as pool:
        sizes = list(pool.map(one, range(args.m)))
    emit(mode='devices', devices=args.m, commands=args.k, seconds=time.perf_counter() - t0,
         bytes=sum(sizes))


def workload_memory(args):
    base = rss_bytes()
    clients = [make_client(args) for _ in range(args.clients)]
    for client in clients:
        client.connect()
    connected = rss_bytes()
    for client in clients:
        client.close()
    del clients

    client = make_client(args)
    client.connect()
    for _ in range(args.warmup):
        client.run(args.command)
    before = rss_bytes()
    for _ in range(args.commands):
        client.run(args.command)
    after = rss_bytes()
    client.close()
    emit(mode='memory', rss_base=base, rss_connected=connected, clients=args.clients,
         per_client=(connected - base) / max(args.clients, 1),
         commands=args.commands, warmup=args.warmup, rss_before=before, rss_after=after,
         growth=after - before)


def workload_shell(args):
    if args.api != 'client':
        raise SystemExit('shell: PyVelzarClient has no shell; use --api client')
    kind = SHELL_KINDS[args.kind]
    client = make_client(args)
    client.connect()
    # The floor's pty size: a long line wraps nowhere.
    with client.client.shell(width=511, height=24, prompt=kind['first']) as shell:
        for line in args.setup:
            shell.command(line, prompt=kind['prompt'])
        for i in range(args.n):
            c0, t0 = cpu_seconds(), time.perf_counter()
            result = shell.command(args.command, prompt=kind['prompt'])
            output = result.output
            seconds, cpu = time.perf_counter() - t0, cpu_seconds() - c0
            emit(mode='shell', i=i, seconds=seconds, cpu=cpu, bytes=len(result.raw), chars=len(output),
                 lines=output.count('\n'), pages=result.raw.count(b'--More--'),
                 **({'output': output} if i == 0 and len(output) < 200 else {}))
    client.close()


def parse_algorithms(text):
    """'cipher=aes256-ctr,aes128-ctr;mac=hmac-sha1' -> {'cipher': 'aes256-ctr,aes128-ctr', 'mac': 'hmac-sha1'}"""
    found = {}
    for item in filter(None, text.split(';')):
        category, _, names = item.partition('=')
        found[category.strip()] = names.strip()
    return found


def parse_args(argv):
    parser, modes = workload_parser(__doc__, 'regex')
    parser.add_argument('--api', choices=('velzar', 'client'), default='velzar',
                        help='velzar: PyVelzarClient.send; client: velzar.Client.run')
    parser.add_argument('--algorithms', type=parse_algorithms, default={},
                        help='velzar.Client preferences, "cipher=a,b;mac=c"')
    p = modes.add_parser('memory')
    p.add_argument('clients', type=int)
    p.add_argument('commands', type=int)
    p.add_argument('warmup', type=int)
    p.add_argument('command')
    return parser.parse_args(argv)


def main(argv=None):
    args = parse_args(argv)
    try:
        {'connect': workload_connect, 'echo': workload_echo, 'output': workload_output,
         'prompt': workload_output, 'devices': workload_devices,
         'memory': workload_memory, 'shell': workload_shell}[args.mode](args)
    except Exception as error:  # reported to run.py as data, with a failing exit code
        emit(error='%s: %s' % (type(error).__name__, error))
        return 1
    return 0


if __name__ == '__main__':
    sys.exit(main())
