"""Benchmarks velzar against the libssh2 floor, paramiko, asyncssh, netmiko and scrapli on the simulated router, OpenSSH and dropbear, and prints tables, target lines and a plot."""

# Runs in the bench venv (build/venv/bench, made by scripts/venvs.sh bench:
# matplotlib and the pinned Python peers, whose workers run under the same
# interpreter). Every client runs each workload in a fresh worker process;
# repetitions are interleaved (rep 1 of every client, then rep 2, ...) so a
# ratio is always taken between figures of the same repetition, measured a few
# seconds apart on the same server process.

import argparse
import json
import os
import platform
import statistics
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
SERVERS = ('router', 'sshd', 'dropbear')
# velzar: PyVelzarClient.send; client: velzar.Client.run and Client.shell.
EXEC_CLIENTS = ('velzar', 'client', 'floor', 'paramiko', 'asyncssh')
SHELL_CLIENTS = ('client', 'floor', 'netmiko', 'scrapli', 'scrapli-paramiko')
# The floor again with 4 KiB reads, the size many clients read with: only for the 100 MB figure.
FLOOR_4K = 'floor-4k'
CLIENTS = EXEC_CLIENTS + SHELL_CLIENTS[2:] + (FLOOR_4K,)
PEERS = ('paramiko', 'asyncssh')
SHELL_PEERS = ('netmiko', 'scrapli', 'scrapli-paramiko')
WORKER_TIMEOUT = 1800
MB = 1000 * 1000

# bash's prompt for the shell workload (its "\$" is "$" for a user, and keeps
# the echoed line from looking like the prompt), without bracketed paste.
BASH_SETUP = "PS1='velzar\\$ '; bind 'set enable-bracketed-paste off'"
# Cipher and MAC orders velzar.Client is measured with against sshd and
# dropbear (libssh2 1.10 has neither AES-GCM nor chacha20-poly1305).
CIPHERS = ('aes128-ctr', 'aes256-ctr')
MACS = ('hmac-sha1', 'hmac-sha2-256', 'hmac-sha2-512')


# --------------------------------------------------------------------------- servers

def load_launcher():
    """sim/launch.py, which starts and stops the servers (loaded by path)."""
    import importlib.util
    spec = importlib.util.spec_from_file_location('velzar_sim_launch',
                                                  os.path.join(ROOT, 'sim', 'launch.py'))
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module


class Server:
    """One peer process, started and stopped (by pid) through sim/launch.py."""

    def __init__(self, name, sim, user, password):
        self.name, self.sim, self.user, self.password = name, sim, user, password
        self.port, self.pid = sim.port, sim.pid

    @property
    def posix(self):
        """sshd and dropbear run commands in the account's shell; the router has its own."""
        return self.name != 'router'

    def stop(self):
        self.sim.stop()


def test_password():
    """The test account's password for this run (scripts/test-password.sh writes it), or ''."""
    try:
        with open(os.environ.get('VELZAR_TEST_PASSWORD_FILE', '')) as f:
            return f.read().strip()
    except OSError:
        return ''


def start_server(name, notes, launch):
    if name == 'router':
        return Server(name, launch.SimServer('devices.py', ['--device', 'router'], events=False),
                      'admin', 'secret')
    if name not in SERVERS:
        raise SystemExit('unknown server %r (the servers: %s)' % (name, ', '.join(SERVERS)))
    why = launch.server_unavailable(name)
    password = test_password()
    if why is None and not password:
        why = 'no password for the test account (VELZAR_TEST_PASSWORD_FILE; scripts/bench.sh sets one)'
    if why:
        notes.append('%s skipped: %s' % (name, why))
        return None
    sim = launch.SshServer(name, auth=('password',), log_level='ERROR' if name == 'sshd' else None)
    return Server(name, sim, launch.SSH_ACCOUNT, password)


def bytes_command(server, n):
    if server.posix:
        return "head -c %d /dev/zero | tr '\\0' x" % n
    return 'bigout %d' % n


def prompt_command(server, n):
    """(command, literal suffix, velzar's regex) for n bytes ending in a prompt on an open channel."""
    if not server.posix:
        return 'bigout %d prompt' % n, 'router#', r'router#\s*$'
    # sshd holds a channel's CLOSE back until the command exits: the loop dies
    # of SIGPIPE on its next stderr write once the client has closed, so the
    # close costs ~10 ms instead of a `sleep` left to run out. Every client
    # discards stderr, so the dots never reach the output.
    return ("head -c %d /dev/zero | tr '\\0' x; printf '\\nhost$ '; "
            "while sleep 0.01; do printf . >&2 || exit; done" % n, 'host$ ', r'host\$\s*$')


def slow_command(server):
    """A command that waits ~100 ms on the device, not on the client."""
    return 'sleep 0.1; echo late' if server.posix else 'slow 100'


def shell_args(client, server, n, command, paging=0):
    """The shell mode's arguments: the floor takes literal prompts, the others a kind."""
    if server.posix:
        kind, suffix, first, setup = 'bash', 'velzar$ ', '$ ', [BASH_SETUP]
    else:
        kind, suffix, first, setup = 'router', 'router#', 'router#', ['terminal length %d' % paging]
    if client == 'floor':
        return [n, command, suffix, first] + setup
    return [kind, n, command] + setup


# --------------------------------------------------------------------------- clients

class Runner:
    def __init__(self, args):
        self.args = args
        self.env = dict(os.environ)
        self.env['PYTHONPATH'] = args.pythonpath
        self.env['PYTHONDONTWRITEBYTECODE'] = '1'

    def argv(self, client, server, mode, *params, **options):
        auth = ['--port', str(server.port), '--user', server.user, '--password', server.password,
                '--server-pid', str(server.pid)]
        tail = [mode] + [str(p) for p in params]
        if client == 'floor':
            return [self.args.floor] + auth + tail
        if client == FLOOR_4K:
            return [self.args.floor, '--read-size', '4096'] + auth + tail
        if client in ('velzar', 'client'):
            extra = ['--algorithms', options['algorithms']] if options.get('algorithms') else []
            return [self.args.python, os.path.join(HERE, 'velzar_worker.py'), '--api', client] + \
                extra + auth + tail
        extra = []
        if client == 'asyncssh' and server.name == 'dropbear':
            # Its key is ECDSA (sim/sshd_inetd.py); see peer_worker.py's --host-key-algs.
            extra = ['--host-key-algs', 'ecdsa-sha2-nistp256']
        return [self.args.peer_python, os.path.join(HERE, 'peer_worker.py'), '--client', client] + \
            extra + auth + tail

    def run(self, client, server, mode, *params, **options):
        """The worker's JSON records; raises with its error text if it failed."""
        argv = self.argv(client, server, mode, *params, **options)
        proc = subprocess.run(argv, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                              stderr=subprocess.PIPE, universal_newlines=True, env=self.env,
                              timeout=WORKER_TIMEOUT)
        records = [json.loads(line) for line in proc.stdout.splitlines() if line.startswith('{')]
        errors = [r['error'] for r in records if 'error' in r]
        if proc.returncode != 0 or errors:
            raise RuntimeError('; '.join(errors) or proc.stderr.strip()[-300:] or
                               'exit status %d' % proc.returncode)
        return records

    def devices(self, client, server, m, k, command):
        """Wall seconds for m devices at once, each connecting and running command k times."""
        if client != 'floor':
            return self.run(client, server, 'devices', m, k, command)[0]['seconds']
        # The floor has no threads: m processes at once are what this machine
        # and server can do with no interpreter in the way.
        argv = self.argv('floor', server, 'echo', k, command)
        t0 = time.perf_counter()
        procs = [subprocess.Popen(argv, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                  stderr=subprocess.PIPE, universal_newlines=True) for _ in range(m)]
        outs = [p.communicate(timeout=WORKER_TIMEOUT) for p in procs]
        seconds = time.perf_counter() - t0
        for proc, (out, err) in zip(procs, outs):
            if proc.returncode != 0:
                raise RuntimeError(err.strip()[-300:] or out.strip()[-300:])
        return seconds


# --------------------------------------------------------------------------- workloads

def sizes(quick):
    if quick:
        return dict(echo=20, connect=5, small=1 * MB, large=5 * MB, prompt=2 * MB,
                    devices=5, dev_echo=10, dev_bytes=1 * MB, dev_slow=2,
                    mem_clients=10, mem_commands=500, mem_warmup=100,
                    shell=20, shell_bulk=2 * MB, algos=20 * MB)
    return dict(echo=100, connect=20, small=10 * MB, large=100 * MB, prompt=20 * MB,
                devices=20, dev_echo=50, dev_bytes=5 * MB, dev_slow=5,
                mem_clients=100, mem_commands=10000, mem_warmup=500,
                shell=100, shell_bulk=20 * MB, algos=100 * MB)


def median(values):
    return statistics.median(values)


def algorithm_combos():
    return [(c, m) for c in CIPHERS for m in MACS]


def workloads(size):
    """(key, label, clients, servers, function(runner, client, server) -> figure dict)."""
    def rtt(r, c, s):
        recs = r.run(c, s, 'echo', size['echo'], 'echo hi')
        return {'ms': 1000 * median([x['seconds'] for x in recs])}

    def connect(r, c, s):
        recs = r.run(c, s, 'connect', size['connect'])
        figure = {'ms': 1000 * median([x['seconds'] for x in recs])}
        figure.update({k: recs[0][k] for k in ('cipher', 'mac') if recs[0].get(k)})
        return figure

    def output(n):
        def measure(r, c, s):
            rec = r.run(c, s, 'output', bytes_command(s, n))[0]
            if rec['bytes'] != n:
                raise RuntimeError('got %d bytes instead of %d' % (rec['bytes'], n))
            return {k: rec[k] for k in ('seconds', 'cpu', 'server_cpu', 'command_cpu', 'decode')
                    if k in rec}
        return measure

    def prompt(r, c, s):
        command, suffix, regex = prompt_command(s, size['prompt'])
        rec = r.run(c, s, 'prompt', command, regex if c in ('velzar', 'client') else suffix)[0]
        if rec['bytes'] < size['prompt']:
            raise RuntimeError('got %d bytes, fewer than %d' % (rec['bytes'], size['prompt']))
        return {'seconds': rec['seconds'], 'cpu': rec['cpu']}

    def devices(command_of, k):
        def measure(r, c, s):
            command = command_of(s)
            one = r.devices(c, s, 1, k, command)
            many = r.devices(c, s, size['devices'], k, command)
            return {'one': one, 'many': many, 'ratio': many / one}
        return measure

    def memory(r, c, s):
        rec = r.run(c, s, 'memory', size['mem_clients'], size['mem_commands'],
                    size['mem_warmup'], 'echo hi')[0]
        return {'connected_mb': rec['rss_connected'] / 2**20,
                'per_client_kb': rec['per_client'] / 1024,
                'growth_kb': rec['growth'] / 1024}

    def shell(r, c, s):
        recs = r.run(c, s, 'shell', *shell_args(c, s, size['shell'], 'echo hi'))
        shown = recs[0].get('output')
        if shown is not None and shown.strip() != 'hi':
            raise RuntimeError('"echo hi" came back as %r' % shown)
        raw = recs[0].get('raw')  # the floor's: echo, output and prompt as they came
        if raw is not None and 'hi' not in raw.replace('\r', '').split('\n')[1:-1]:
            raise RuntimeError('"echo hi" came back as %r' % raw)
        return {'ms': 1000 * median([x['seconds'] for x in recs]),
                'cpu_ms': 1000 * median([x['cpu'] for x in recs])}

    def shell_bulk(paging):
        def measure(r, c, s):
            n = size['shell_bulk']
            rec = r.run(c, s, 'shell', *shell_args(c, s, 1, 'show bigout %d' % n, paging))[0]
            if rec['bytes'] < n:
                raise RuntimeError('got %d bytes, fewer than %d' % (rec['bytes'], n))
            figure = {'seconds': rec['seconds'], 'cpu': rec['cpu']}
            if 'pages' in rec:
                figure['pages'] = rec['pages']
            return figure
        return measure

    def algos(r, c, s):
        """velzar.Client's bulk rate with each cipher and MAC, and what the server spends meanwhile."""
        figure = {}
        for cipher, mac in algorithm_combos():
            try:
                rec = r.run(c, s, 'output', bytes_command(s, size['algos']),
                            algorithms='cipher=%s;mac=%s' % (cipher, mac))[0]
            except RuntimeError as error:
                if 'Unable to exchange encryption keys' not in str(error):
                    raise
                figure['%s/%s' % (cipher, mac)] = {'refused': True}  # dropbear has no hmac-sha2-512
                continue
            if rec['bytes'] != size['algos'] or (rec.get('cipher'), rec.get('mac')) != (cipher, mac):
                raise RuntimeError('%s/%s: %d bytes, negotiated %s/%s' % (
                    cipher, mac, rec['bytes'], rec.get('cipher'), rec.get('mac')))
            figure['%s/%s' % (cipher, mac)] = {k: rec[k] for k in (
                'seconds', 'cpu', 'server_cpu', 'command_cpu')}
        return figure

    router_sshd = ('router', 'sshd')
    dev_label = '%d devices' % size['devices']
    bulk = '%g MB through the shell' % (size['shell_bulk'] / MB)
    return [
        ('rtt', 'round trip, median of %d echo' % size['echo'], EXEC_CLIENTS, SERVERS, rtt),
        ('connect', 'connect + password, median of %d' % size['connect'], EXEC_CLIENTS, SERVERS, connect),
        ('out_small', '%g MB to EOF' % (size['small'] / MB), EXEC_CLIENTS, router_sshd, output(size['small'])),
        ('out_large', '%g MB to EOF' % (size['large'] / MB), EXEC_CLIENTS + (FLOOR_4K,), SERVERS,
         output(size['large'])),
        ('eof_prompt', '%g MB to EOF' % (size['prompt'] / MB), EXEC_CLIENTS, router_sshd, output(size['prompt'])),
        ('prompt', '%g MB ending at the prompt' % (size['prompt'] / MB), EXEC_CLIENTS, router_sshd, prompt),
        ('dev_echo', '%s x %d echo' % (dev_label, size['dev_echo']), ('velzar', 'floor') + PEERS, router_sshd,
         devices(lambda s: 'echo hi', size['dev_echo'])),
        ('dev_bytes', '%s x 1 output of %g MB' % (dev_label, size['dev_bytes'] / MB),
         ('velzar', 'floor') + PEERS, router_sshd, devices(lambda s: bytes_command(s, size['dev_bytes']), 1)),
        ('dev_slow', '%s x %d commands waiting 100 ms on the device' % (dev_label, size['dev_slow']),
         ('velzar', 'floor') + PEERS, router_sshd, devices(slow_command, size['dev_slow'])),
        ('memory', 'memory', ('velzar',), router_sshd, memory),
        ('shell', 'shell round trip, median of %d echo' % size['shell'], SHELL_CLIENTS, router_sshd, shell),
        ('shell_bulk', '%s, paging off' % bulk, ('client', 'floor'), ('router',), shell_bulk(0)),
        ('shell_paged', '%s, paging at 24 lines' % bulk, ('client',), ('router',), shell_bulk(24)),
        ('algos', 'velzar.Client, %g MB by cipher/MAC' % (size['algos'] / MB), ('client',),
         ('sshd', 'dropbear'), algos),
    ]


# --------------------------------------------------------------------------- reporting

def spread(values, fmt):
    """'median [min-max]' of one figure over the repetitions."""
    if not values:
        return '-'
    text = fmt % median(values)
    if len(values) > 1:
        text += ' [%s-%s]' % (fmt % min(values), fmt % max(values))
    return text


def series(results, server, key, client, field):
    reps = results[server].get(key, {}).get(client, [])
    return [rep[field] for rep in reps if rep is not None and field in rep]


def ratio_series(results, server, key_a, client_a, key_b, client_b, field, field_b=None):
    """Per-repetition ratios a/b, only where both figures come from the same repetition."""
    a = results[server].get(key_a, {}).get(client_a, [])
    b = results[server].get(key_b, {}).get(client_b, [])
    out = []
    for x, y in zip(a, b):
        if x is not None and y is not None and field in x and y.get(field_b or field, 0) > 0:
            out.append(x[field] / y[field_b or field])
    return out


def table(rows, header):
    widths = [max(len(str(row[i])) for row in rows + [header]) for i in range(len(header))]
    lines = ['  '.join(str(cell).ljust(w) if i == 0 else str(cell).rjust(w)
                       for i, (cell, w) in enumerate(zip(row, widths))) for row in [header] + rows]
    lines.insert(1, '  '.join('-' * w for w in widths))
    return '\n'.join(lines)


def figure_table(results, server, labels, rows_spec, clients, selected):
    """A table of figures, one column per client that has any of them."""
    columns = [c for c in clients
               if any(series(results, server, key, c, field) for key, field, _, _ in rows_spec)]
    if not columns:
        return None
    rows = []
    for key, field, fmt, what in rows_spec:
        cells = [spread(series(results, server, key, c, field), fmt) for c in columns]
        if any(cell != '-' for cell in cells) or (key in selected and key in results[server]):
            rows.append(['%s: %s' % (labels[key], what)] + cells)
    return table(rows, ['figure'] + columns)


EXEC_ROWS = [
    ('rtt', 'ms', '%.3f', 'ms'), ('connect', 'ms', '%.2f', 'ms'),
    ('out_small', 'seconds', '%.3f', 'wall s'), ('out_small', 'cpu', '%.3f', 'client CPU s'),
    ('out_large', 'seconds', '%.3f', 'wall s'), ('out_large', 'cpu', '%.3f', 'client CPU s'),
    ('out_large', 'server_cpu', '%.2f', 'server CPU s (sshd/dropbear/simulator)'),
    ('out_large', 'command_cpu', '%.2f', 'CPU s of the command on the server'),
    ('out_large', 'decode', '%.3f', 'Result.output decode s (after run)'),
    ('eof_prompt', 'seconds', '%.3f', 'wall s'), ('prompt', 'seconds', '%.3f', 'wall s'),
    ('prompt', 'cpu', '%.3f', 'client CPU s'),
    ('dev_echo', 'one', '%.3f', 'one device, wall s'),
    ('dev_echo', 'many', '%.3f', 'all devices, wall s'),
    ('dev_bytes', 'one', '%.3f', 'one device, wall s'),
    ('dev_bytes', 'many', '%.3f', 'all devices, wall s'),
    ('dev_slow', 'one', '%.3f', 'one device, wall s'),
    ('dev_slow', 'many', '%.3f', 'all devices, wall s')]

SHELL_ROWS = [
    ('shell', 'ms', '%.3f', 'ms'), ('shell', 'cpu_ms', '%.3f', 'client CPU ms'),
    ('shell_bulk', 'seconds', '%.3f', 'wall s'), ('shell_bulk', 'cpu', '%.3f', 'client CPU s'),
    ('shell_paged', 'seconds', '%.3f', 'wall s'), ('shell_paged', 'cpu', '%.3f', 'client CPU s'),
    ('shell_paged', 'pages', '%d', 'pager prompts answered')]


def negotiated(results, server):
    """'client: cipher/mac' as each client's first connection negotiated it."""
    parts = []
    for client in EXEC_CLIENTS:
        reps = [r for r in results[server].get('connect', {}).get(client, []) if r]
        if client == 'velzar' and reps:
            parts.append('velzar: libssh2 defaults, as floor (PyVelzarClient does not tell)')
        elif reps and reps[0].get('cipher'):
            parts.append('%s: %s/%s' % (client, reps[0]['cipher'], reps[0].get('mac')))
    return parts


def algos_report(results, servers, size):
    """The cipher/MAC table of velzar.Client, and the preference order that serves every server measured
    best. A pair is ranked by the CPU of the busier side, client or server: on an idle machine with a core
    for each, that side sets the rate, and unlike wall time it hardly moves when other jobs share the cores."""
    measured = [s for s in servers if any(results[s].get('algos', {}).get('client', []))]
    if not measured:
        return []
    combos = ['%s/%s' % c for c in algorithm_combos()]
    rows, busy = [], {}

    def busier(figure):
        return max(figure['cpu'], figure['server_cpu'])
    for server in measured:
        reps = [r for r in results[server]['algos']['client'] if r]
        accepted = [c for c in combos if not reps[0][c].get('refused')]
        busy[server] = {c: median([busier(r[c]) for r in reps]) for c in accepted}
        best = min(busy[server].values())
        for combo in combos:
            if combo not in accepted:
                rows.append([server, combo, 'refused by the server', '', '', '', '', '', ''])
                continue

            def figure(field, fmt):
                return spread([r[combo][field] for r in reps], fmt)
            wall = median([r[combo]['seconds'] for r in reps])
            rows.append([server, combo, figure('seconds', '%.3f'), '%.0f' % (size['algos'] / MB / wall),
                         figure('cpu', '%.3f'), figure('server_cpu', '%.2f'), figure('command_cpu', '%.2f'),
                         '%.2f' % busy[server][combo], '%.2fx' % (busy[server][combo] / best)])
    out = ['', '=== velzar.Client by cipher/MAC offered alone, %g MB to EOF (median [min-max] over %d '
           'repetitions) ===' % (size['algos'] / MB, results['repeat'])]
    out.append(table(rows, ['server', 'cipher/MAC', 'wall s', 'MB/s', 'client CPU s', 'server CPU s',
                            'command CPU s', 'busier side s', 'vs best here']))

    def factors(combo):
        return [busy[s][combo] / min(busy[s].values()) for s in measured if combo in busy[s]] or [float('inf')]
    # First the pair whose worst slowdown is least; after it, each cipher and
    # MAC by its mean slowdown where a server takes it (they only count
    # against a server that refuses what comes first).
    first_cipher, first_mac = min(combos, key=lambda c: (max(factors(c)), statistics.mean(factors(c)))).split('/')
    ciphers = [first_cipher] + sorted(
        (c for c in CIPHERS if c != first_cipher),
        key=lambda c: min(statistics.mean(factors('%s/%s' % (c, m))) for m in MACS))
    macs = [first_mac] + sorted((m for m in MACS if m != first_mac),
                                key=lambda m: statistics.mean(factors('%s/%s' % (first_cipher, m))))
    # What each server then settles on: the first cipher and the first MAC of ours it takes.
    settled = []
    for server in measured:
        cipher = next(c for c in ciphers if any(k.startswith(c + '/') for k in busy[server]))
        mac = next(m for m in macs if cipher + '/' + m in busy[server])
        combo = cipher + '/' + mac
        settled.append('%s %s, %.2fx its best' % (server, combo, busy[server][combo] /
                                                   min(busy[server].values())))
    out.append('order that serves %s best (by the busier side\'s CPU): cipher %s; mac %s (negotiates %s)' % (
        ' and '.join(measured), ','.join(ciphers), ','.join(macs), '; '.join(settled)))
    return out


def report(results, size, servers, errors, selected, clients=CLIENTS):
    out = []
    labels = {key: label for key, label, _, _, _ in workloads(size)}
    targets = []
    for server in servers:
        out.append('')
        out.append('=== server: %s (median [min-max] over %d repetitions) ===' % (
            server, results['repeat']))
        for rows_spec, clients in ((EXEC_ROWS, EXEC_CLIENTS + (FLOOR_4K,)), (SHELL_ROWS, SHELL_CLIENTS)):
            text = figure_table(results, server, labels, rows_spec, clients, selected)
            if text:
                out.append(text)
                out.append('')
        parts = negotiated(results, server)
        if parts:
            out.append('negotiated (server to client): ' + '; '.join(parts))
            out.append('')
        rrows = []

        def ratio_row(label, values):
            if values:
                rrows.append([label, spread(values, '%.3fx' if median(values) < 0.1 else '%.2fx')])
            return values

        def target(keys, label, values, limit, strict=False, who=('velzar',)):
            if not values and (not any(k in selected and k in results[server] for k in keys) or
                               any(c not in clients for c in who)):
                return  # not asked for, or not run against this server
            if not values:
                targets.append('n/a   %-8s %s (no data: not run, or it failed)' % (server, label))
                return
            m = median(values)
            ok = m < limit if strict else m <= limit
            fmt = '%.3f' if m < 0.1 else '%.2f'
            targets.append(('%s  %-8s %s: ' + fmt + 'x (limit %s%.2fx; per repetition %s)') % (
                'PASS' if ok else 'FAIL', server, label, m, '<' if strict else '<=', limit,
                ', '.join(fmt % v for v in values)))

        for key, field, name in [('rtt', 'ms', 'round trip'), ('connect', 'ms', 'connect'),
                                 ('out_small', 'seconds', labels['out_small']),
                                 ('out_large', 'seconds', labels['out_large'])]:
            vs_floor = ratio_row('velzar / floor, %s' % name,
                                 ratio_series(results, server, key, 'velzar', key, 'floor', field))
            limit = 1.3 if key.startswith('out') else 1.2
            if key != 'out_small':
                target([key], 'velzar / floor, %s' % name, vs_floor, limit, who=('velzar', 'floor'))
            for peer in PEERS:
                vs_peer = ratio_row('velzar / %s, %s' % (peer, name),
                                    ratio_series(results, server, key, 'velzar', key, peer, field))
                if key != 'out_small':
                    target([key], 'velzar / %s, %s' % (peer, name), vs_peer, 1.0, strict=True,
                           who=('velzar', peer))
        ratio_row('velzar / floor, %s client CPU' % labels['out_large'],
                  ratio_series(results, server, 'out_large', 'velzar', 'out_large', 'floor', 'cpu'))
        # The data path's own target: 1.1x of the floor, whether it reads 1 MiB or 4 KiB at a time.
        for floor, reads in (('floor', '1 MiB'), (FLOOR_4K, '4 KiB')):
            for field, what in (('seconds', 'wall'), ('cpu', 'client CPU')):
                name = 'velzar / floor with %s reads, %s %s' % (reads, labels['out_large'], what)
                values = ratio_series(results, server, 'out_large', 'velzar', 'out_large', floor, field)
                if floor == FLOOR_4K:
                    ratio_row(name, values)
                target(['out_large'], name, values, 1.1, who=('velzar', floor))

        # velzar.Client beside the wrapper it is measured against, and the floor.
        for key, field, name in [('rtt', 'ms', 'round trip'), ('connect', 'ms', 'connect'),
                                 ('out_small', 'seconds', labels['out_small']),
                                 ('out_large', 'seconds', labels['out_large']),
                                 ('prompt', 'seconds', labels['prompt'])]:
            vs_send = ratio_row('client run() / velzar send(), %s' % name,
                                ratio_series(results, server, key, 'client', key, 'velzar', field))
            if key in ('rtt', 'out_large', 'prompt'):
                target([key], 'client run() / velzar send(), %s' % name, vs_send, 1.05, who=('client', 'velzar'))
            ratio_row('client / floor, %s' % name,
                      ratio_series(results, server, key, 'client', key, 'floor', field))
        ratio_row('client run() / velzar send(), %s client CPU' % labels['out_large'],
                  ratio_series(results, server, 'out_large', 'client', 'out_large', 'velzar', 'cpu'))
        vs_asyncssh = ratio_row('client / asyncssh, %s' % labels['out_large'],
                                ratio_series(results, server, 'out_large', 'client', 'out_large', 'asyncssh',
                                             'seconds'))
        if server == 'dropbear':
            target(['out_large'], 'client / asyncssh, %s' % labels['out_large'], vs_asyncssh, 1.0,
                   who=('client', 'asyncssh'))
        ratio_row('client: Result.output decode / run(), %s' % labels['out_large'],
                  ratio_series(results, server, 'out_large', 'client', 'out_large', 'client', 'decode',
                               'seconds'))

        for client in EXEC_CLIENTS:
            values = ratio_row('%s: prompt / EOF, %g MB' % (client, size['prompt'] / MB),
                               ratio_series(results, server, 'prompt', client, 'eof_prompt', client,
                                            'seconds'))
            if client == 'velzar':
                target(['prompt', 'eof_prompt'], 'velzar prompt / EOF, %g MB' % (size['prompt'] / MB),
                       values, 1.5)
        for key in ('dev_echo', 'dev_bytes', 'dev_slow'):
            for client in ('velzar', 'floor') + PEERS:
                how = {'velzar': 'threads', 'paramiko': 'threads', 'asyncssh': 'tasks',
                       'floor': 'processes'}[client]
                values = ratio_row('%s (%s): %s / one' % (client, how, labels[key]),
                                   series(results, server, key, client, 'ratio'))
                if client == 'velzar':
                    target([key], 'velzar %s in threads / one' % labels[key], values, 3.0, strict=True)

        # Shells: velzar.Shell against the floor's pty loop and the CLI libraries.
        vs_floor = ratio_row('velzar Shell / floor, shell round trip',
                             ratio_series(results, server, 'shell', 'client', 'shell', 'floor', 'ms'))
        target(['shell'], 'velzar Shell / floor, shell round trip', vs_floor, 1.2, who=('client', 'floor'))
        for peer in SHELL_PEERS:
            values = ratio_row('velzar Shell / %s, shell round trip' % peer,
                               ratio_series(results, server, 'shell', 'client', 'shell', peer, 'ms'))
            target(['shell'], 'velzar Shell / %s, shell round trip' % peer, values, 1.0, strict=True,
                   who=('client', peer))
        ratio_row('velzar Shell / floor, %s' % labels['shell_bulk'],
                  ratio_series(results, server, 'shell_bulk', 'client', 'shell_bulk', 'floor', 'seconds'))
        ratio_row('velzar Shell: paging at 24 / paging off, wall',
                  ratio_series(results, server, 'shell_paged', 'client', 'shell_bulk', 'client', 'seconds'))
        ratio_row('velzar Shell: paging at 24 / paging off, client CPU',
                  ratio_series(results, server, 'shell_paged', 'client', 'shell_bulk', 'client', 'cpu'))
        if rrows:
            out.append(table(rrows, ['ratio (median [min-max] of per-repetition ratios)', 'value']))
        if any(key in selected and key in results[server] for key in ('dev_echo', 'dev_bytes', 'dev_slow')):
            out.append('(devices: the floor as processes shows what this machine and server allow '
                       'with no interpreter in the way)')

        mem = [m for m in results[server].get('memory', {}).get('velzar', []) if m]
        if mem:
            out.append('')
            out.append('velzar memory: RSS with %d clients connected %s MB (%s KB per client); '
                       'RSS growth over %d echo after %d warm-up: %s KB' % (
                           size['mem_clients'], spread([m['connected_mb'] for m in mem], '%.1f'),
                           spread([m['per_client_kb'] for m in mem], '%.0f'), size['mem_commands'],
                           size['mem_warmup'], spread([m['growth_kb'] for m in mem], '%.0f')))
    out.extend(algos_report(results, servers, size))
    out.append('')
    out.append('=== targets (ratios from the same repetition; median over repetitions) ===')
    out.extend(targets)
    if errors:
        out.append('')
        out.append('=== errors ===')
        out.extend(errors)
    return '\n'.join(out)


def plot(results, servers, path):
    import matplotlib
    matplotlib.use('Agg')
    import matplotlib.pyplot as plt

    labels = results['labels']
    panels = [('rtt', 'ms', 'round trip (ms, log)', True, EXEC_CLIENTS),
              ('connect', 'ms', 'connect + auth (ms, log)', True, EXEC_CLIENTS),
              ('out_small', 'seconds', '%s (s)' % labels['out_small'], False, EXEC_CLIENTS),
              ('out_large', 'seconds', '%s (s)' % labels['out_large'], False, EXEC_CLIENTS),
              ('out_large', 'server_cpu', '%s: server CPU (s)' % labels['out_large'], False, EXEC_CLIENTS),
              ('shell', 'ms', 'shell round trip (ms, log)', True, SHELL_CLIENTS)]
    colors = {'velzar': '#1f77b4', 'client': '#17becf', 'floor': '#7f7f7f', 'paramiko': '#ff7f0e',
              'asyncssh': '#2ca02c', 'netmiko': '#d62728', 'scrapli': '#9467bd',
              'scrapli-paramiko': '#e377c2'}
    fig, axes = plt.subplots(2, 3, figsize=(16, 8))
    for ax, (key, field, title, log, clients) in zip(axes.flat, panels):
        shown = [s for s in servers if any(series(results, s, key, c, field) for c in clients)]
        width = 0.8 / len(clients)
        for i, client in enumerate(clients):
            xs, ys, lo, hi = [], [], [], []
            for j, server in enumerate(shown):
                values = series(results, server, key, client, field)
                if values:
                    m = median(values)
                    xs.append(j + (i - (len(clients) - 1) / 2) * width)
                    ys.append(m)
                    lo.append(m - min(values))
                    hi.append(max(values) - m)
            if xs:
                ax.bar(xs, ys, width, yerr=[lo, hi], capsize=3, label=client, color=colors[client])
        ax.set_xticks(range(len(shown)))
        ax.set_xticklabels(shown)
        ax.set_title(title)
        if log and shown:
            ax.set_yscale('log')
        ax.grid(axis='y', alpha=0.3)
        if key in ('rtt', 'shell') and shown:
            ax.legend(fontsize='small')
    fig.suptitle('velzar vs libssh2 floor and Python peers (median, bars: min-max over %d runs)'
                 % results['repeat'])
    fig.tight_layout()
    os.makedirs(os.path.dirname(os.path.abspath(path)), exist_ok=True)
    fig.savefig(path, dpi=100)


# --------------------------------------------------------------------------- main

def parse_args(argv):
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument('--python', default=None,
                        help='the interpreter velzar is built for (default: the one in '
                             '<pythonpath>/CMakeCache.txt)')
    parser.add_argument('--pythonpath', default=os.path.join(ROOT, 'build', 'py3.9'),
                        help='the build folder that holds velzar/')
    parser.add_argument('--peer-python', default=sys.executable,
                        help='the interpreter with the Python peers (default: this one)')
    parser.add_argument('--floor', default=None,
                        help='path of velzar_floor (default: <pythonpath>/bench/velzar_floor)')
    parser.add_argument('--servers', default=','.join(SERVERS))
    parser.add_argument('--clients', default=','.join(CLIENTS),
                        help='a subset of %s, for profiling or a quick look' % ','.join(CLIENTS))
    parser.add_argument('--only', default='',
                        help='comma-separated workload keys to run (default: all)')
    parser.add_argument('--repeat', type=int, default=3)
    parser.add_argument('--quick', action='store_true', help='small sizes, for a smoke run')
    parser.add_argument('--plot', default=os.path.join(ROOT, 'build', 'bench', 'velzar-bench.png'))
    args = parser.parse_args(argv)
    args.floor = args.floor or os.path.join(args.pythonpath, 'bench', 'velzar_floor')
    args.python = args.python or cmake_python(args.pythonpath) or 'python3.9'
    return args


def cmake_python(build):
    """The interpreter CMake configured a build folder for, if it says."""
    try:
        with open(os.path.join(build, 'CMakeCache.txt')) as f:
            for line in f:
                if line.startswith('Python3_EXECUTABLE:'):
                    return line.split('=', 1)[1].strip()
    except OSError:
        pass
    return None


def environment(args):
    def first_line(argv):
        try:
            return subprocess.run(argv, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                                  universal_newlines=True, timeout=30).stdout.strip().splitlines()[0]
        except (OSError, IndexError, subprocess.SubprocessError):
            return 'unknown'

    def version(package):
        try:
            from importlib import metadata
            return metadata.version(package)
        except Exception:  # not installed, or Python 3.7 without importlib.metadata
            return 'unknown'
    cpu = 'unknown'
    try:
        with open('/proc/cpuinfo') as f:
            cpu = next(line.split(':', 1)[1].strip() for line in f if line.startswith('model name'))
    except (OSError, StopIteration):
        pass
    return {'cpu': cpu, 'cores': os.cpu_count(), 'kernel': platform.release(),
            'velzar_python': first_line([args.python, '--version']),
            'peer_python': first_line([args.peer_python, '--version']),
            'libssh2': first_line(['pkg-config', '--modversion', 'libssh2']),
            'sshd': first_line(['/usr/sbin/sshd', '-V']),
            'dropbear': first_line(['/usr/sbin/dropbear', '-V']),
            'peers': ' '.join('%s %s' % (p, version(p)) for p in (
                'paramiko', 'asyncssh', 'netmiko', 'scrapli')),
            'date': time.strftime('%Y-%m-%d %H:%M:%S')}


def main(argv=None):
    args = parse_args(argv)
    size = sizes(args.quick)
    clients = [c for c in args.clients.split(',') if c]
    only = set(k for k in args.only.split(',') if k)
    known = {key for key, _, _, _, _ in workloads(size)}
    for client in clients:
        if client not in CLIENTS:
            raise SystemExit('unknown client %r (the clients: %s)' % (client, ', '.join(CLIENTS)))
    if only - known:
        raise SystemExit('unknown workload %s (the workloads: %s)' % (
            ', '.join(sorted(only - known)), ' '.join(sorted(known))))
    if ('floor' in clients or FLOOR_4K in clients) and not os.access(args.floor, os.X_OK):
        raise SystemExit('velzar_floor not found at %s (build the velzar_floor target, or --floor)' % args.floor)
    runner = Runner(args)
    notes, errors = [], []
    results = {'repeat': args.repeat, 'quick': args.quick, 'sizes': size,
               'labels': {key: label for key, label, _, _, _ in workloads(size)},
               'environment': environment(args)}
    servers = []
    launch = load_launcher()
    try:
        for name in [s for s in args.servers.split(',') if s]:
            server = start_server(name, notes, launch)
            if server is None:
                continue
            servers.append(server)
            results[name] = {}
        for rep in range(args.repeat):
            for server in servers:
                for key, label, allowed, where, measure in workloads(size):
                    if (only and key not in only) or server.name not in where:
                        continue
                    # Memory is the client's own figure: one server is enough.
                    if key == 'memory' and server is not [s for s in servers if s.name in where][0]:
                        continue
                    for client in clients:
                        if client not in allowed:
                            continue
                        slot = results[server.name].setdefault(key, {}).setdefault(client, [])
                        t0 = time.perf_counter()
                        try:
                            slot.append(measure(runner, client, server))
                        except Exception as error:  # one failure must not sink the whole run
                            slot.append(None)
                            errors.append('%s %s %s rep %d: %s' % (server.name, key, client, rep + 1, error))
                        sys.stderr.write('bench: rep %d/%d %-8s %-11s %-16s %6.1f s\n' % (
                            rep + 1, args.repeat, server.name, key, client, time.perf_counter() - t0))
    finally:
        for server in servers:
            server.stop()

    names = [s.name for s in servers]
    text = report(results, size, names, errors, only or known, clients)
    print('velzar benchmark (%s): %s' % ('quick' if args.quick else 'full',
                                         ', '.join('%s=%s' % kv for kv in results['environment'].items())))
    for note in notes:
        print('note: ' + note)
    print(text)
    results['errors'], results['notes'], results['report'] = errors, notes, text
    plot(results, names, args.plot)
    raw = os.path.splitext(args.plot)[0] + '.json'
    with open(raw, 'w') as f:
        json.dump(results, f, indent=1)
    print('\nplot: %s\nraw results: %s' % (args.plot, raw))
    return 1 if errors else 0


if __name__ == '__main__':
    sys.exit(main())
