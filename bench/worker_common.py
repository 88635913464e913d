"""What the benchmark workers share: their command line, their clock, the server's CPU and the shells they drive."""
import argparse
import os
import resource

# The shells the "shell" workload drives: the pattern of the first prompt and
# of the prompt once the setup lines have run (ECMAScript and Python alike).
# bash's setup line (from run.py) sets PS1 to "velzar$ ".
SHELL_KINDS = {
    'router': {'first': r'router#\s*$', 'prompt': r'router#\s*$'},
    'bash': {'first': r'[$#] $', 'prompt': r'velzar\$ $'},
}


def cpu_seconds():
    usage = resource.getrusage(resource.RUSAGE_SELF)
    return usage.ru_utime + usage.ru_stime



# ---------------------------------------------------------------------------- the server's CPU

_TICK = os.sysconf('SC_CLK_TCK')


def _stat(pid):
    """(ppid, start, own ticks, waited-for children's ticks) of a process, or None once it is gone."""
    try:
        with open('/proc/%s/stat' % pid) as f:
            fields = f.read().rsplit(')', 1)[1].split()
    except (OSError, IndexError):
        return None
    return (int(fields[1]), int(fields[19]), int(fields[11]) + int(fields[12]),
            int(fields[13]) + int(fields[14]))


class ServerCpu:
    """CPU seconds the server's process tree (under `pid`) spends between two snapshots.

    `server_cpu`: the processes alive at the second snapshot, their own time
    (sshd, dropbear, the simulator: the SSH work). `command_cpu`: what those
    that started after this worker reaped meanwhile (the commands they ran:
    head, tr, the shell); the dropbear daemon and sshd_inetd.py started
    earlier and reap other connections, so theirs is left out. With no pid:
    nothing.
    """

    def __init__(self, pid):
        self.pid = pid
        self.me = _stat('self')[1]
        self.before = self.snapshot() if pid else {}

    def snapshot(self):
        stats = {}
        for entry in os.listdir('/proc'):
            if entry.isdigit():
                info = _stat(entry)
                if info:
                    stats[int(entry)] = info
        children = {}
        for pid, info in stats.items():
            children.setdefault(info[0], []).append(pid)
        tree, todo = {}, [self.pid] if self.pid in stats else []
        while todo:
            pid = todo.pop()
            tree[(pid, stats[pid][1])] = stats[pid]
            todo.extend(children.get(pid, []))
        return tree

    def measure(self):
        """{'server_cpu': s, 'command_cpu': s} since construction."""
        if not self.pid:
            return {}
        after = self.snapshot()
        own = reaped = 0
        for key, new in after.items():
            # A process that started meanwhile (sshd forks its post-login
            # child once the password is accepted, maybe after `before`)
            # counts from zero.
            old = self.before.get(key, (0, 0, 0, 0))
            own += new[2] - old[2]
            if key[1] >= self.me:
                reaped += new[3] - old[3]
        return {'server_cpu': own / _TICK, 'command_cpu': reaped / _TICK}


# ---------------------------------------------------------------------------- command line

def workload_parser(description, prompt_argument):
    """The command line every worker takes: the server, and one workload
    (connect, echo, output, prompt, devices, shell) with its arguments; a
    worker adds its own options and modes to what this returns (parser, modes)."""
    parser = argparse.ArgumentParser(description=description)
    parser.add_argument('--port', type=int, required=True)
    parser.add_argument('--user', default='admin')
    parser.add_argument('--password', default='secret')
    parser.add_argument('--server-pid', type=int, default=0,
                        help='the server process: output/prompt report its CPU during the transfer')
    modes = parser.add_subparsers(dest='mode', required=True)
    p = modes.add_parser('connect')
    p.add_argument('n', type=int)
    p = modes.add_parser('echo')
    p.add_argument('n', type=int)
    p.add_argument('command')
    p = modes.add_parser('output')
    p.add_argument('command')
    p = modes.add_parser('prompt')
    p.add_argument('command')
    p.add_argument(prompt_argument)
    p = modes.add_parser('devices')
    p.add_argument('m', type=int)
    p.add_argument('k', type=int)
    p.add_argument('command')
    p = modes.add_parser('shell')
    p.add_argument('kind', choices=sorted(SHELL_KINDS))
    p.add_argument('n', type=int)
    p.add_argument('command')
    p.add_argument('setup', nargs='*', help='lines sent once the first prompt is there')
    return parser, modes
