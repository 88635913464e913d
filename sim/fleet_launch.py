#!/usr/bin/python3
"""Starts a fleet of simulated routers spread over several sim/fleet_devices.py processes (through sim/launch.py) and writes its inventory and known_hosts."""

# Standard library only, CPython 3.7 to 3.13: the tests and the bench import
# it under their own interpreters; the device processes run under the sim
# interpreter.
#
#   python3 sim/fleet_launch.py                  # 10 routers on 127.0.0.1:22001-22010, as examples/inventory.yaml lists
#   python3 sim/fleet_launch.py --count 500 --inventory /tmp/fleet.yaml
#
# Then: velzar run -i examples/inventory.yaml -c "show version"

import argparse
import base64
import hashlib
import importlib.util
import os
import sys
import time

SIM_DIR = os.path.dirname(os.path.abspath(__file__))
REPO = os.path.dirname(SIM_DIR)
EXAMPLE_KNOWN_HOSTS = os.path.join(REPO, 'build', 'fleet-sim', 'known_hosts')


def _load_launcher():
    spec = importlib.util.spec_from_file_location('velzar_sim_launch', os.path.join(SIM_DIR, 'launch.py'))
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module


launch = _load_launcher()

# One asyncssh process serves a few hundred devices well; more processes let
# both cores take key exchanges.
PER_PROCESS = 250


class SimDevice(object):
    __slots__ = ('index', 'host', 'port', 'hostname', 'key_type', 'key', 'pid')

    def __init__(self, index, host, port, hostname, key_type, key, pid):
        self.index, self.host, self.port, self.hostname = index, host, port, hostname
        self.key_type, self.key, self.pid = key_type, key, pid

    @property
    def name(self):
        return self.hostname

    @property
    def fingerprint(self):
        """The host key's fingerprint as OpenSSH prints it (SHA256:...)."""
        digest = hashlib.sha256(base64.b64decode(self.key)).digest()
        return 'SHA256:' + base64.b64encode(digest).decode('ascii').rstrip('=')


class FleetSim(object):
    """`count` simulated routers (hostnames r0000, r0001, ...; prompt "<hostname>#"; user admin, password
    secret) over `processes` processes. `stall`: indices of devices whose commands never answer.
    `devices` lists them in index order; stop() (or leaving a `with` block) stops every process by pid."""

    def __init__(self, count, processes=None, stall=(), base_port=0, host='127.0.0.1',
                 username='admin', password='secret', startup_timeout=60.0):
        if processes is None:
            processes = max(1, min(8, -(-count // PER_PROCESS)))
        processes = max(1, min(processes, count))
        self.username, self.password = username, password
        self.servers = []
        self.devices = []
        stall = set(stall)
        try:
            first = 0
            for share in _shares(count, processes):
                args = ['--count', share, '--first', first, '--host', host,
                        '--ports-file', '{workdir}/ports', '--username', username, '--password', password,
                        '--stall', ','.join(str(i) for i in sorted(stall) if first <= i < first + share)]
                if base_port:
                    args += ['--base-port', base_port + first]
                server = launch.SimServer('fleet_devices.py', args, events=False,
                                          startup_timeout=startup_timeout)
                self.servers.append(server)
                with open(os.path.join(server.workdir, 'ports')) as stream:
                    for line in stream:
                        index, port, hostname, key_type, key = line.split()
                        self.devices.append(SimDevice(int(index), host, int(port), hostname, key_type, key,
                                                      server.pid))
                first += share
        except BaseException:
            self.stop()
            raise

    def targets(self, pin=False, **extra):
        """velzar.fleet targets: one dict of velzar.Client arguments per device, with its name; pin=True
        adds each device's host key fingerprint (host_key) and no known_hosts file."""
        found = []
        for device in self.devices:
            target = dict(name=device.hostname, host=device.host, port=device.port,
                          username=self.username, password=self.password)
            if pin:
                target.update(host_key=device.fingerprint, known_hosts=None)
            target.update(extra)
            found.append(target)
        return found

    def write_known_hosts(self, path):
        directory = os.path.dirname(os.path.abspath(path))
        if not os.path.isdir(directory):
            os.makedirs(directory)
        with open(path, 'w') as out:
            for device in self.devices:
                out.write('[%s]:%d %s %s\n' % (device.host, device.port, device.key_type, device.key))
        return path

    def write_inventory(self, path, known_hosts=None):
        """A YAML inventory of the fleet, as velzar.fleet.load_inventory reads it."""
        lines = ['# The simulated fleet of sim/fleet_launch.py (%d routers).' % len(self.devices),
                 'defaults:',
                 '  username: %s' % self.username,
                 '  password: %s' % self.password]
        if known_hosts:
            lines.append('  known_hosts: %s' % os.path.abspath(known_hosts))
        lines.append('devices:')
        for device in self.devices:
            lines.append('  - {name: %s, host: %s, port: %d}' % (device.hostname, device.host, device.port))
        with open(path, 'w') as out:
            out.write('\n'.join(lines) + '\n')
        return path

    @property
    def pids(self):
        return [server.pid for server in self.servers]

    def stop(self):
        for server in self.servers:
            server.stop()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.stop()


def _shares(count, parts):
    base, extra = divmod(count, parts)
    return [base + (1 if i < extra else 0) for i in range(parts)]


def main():
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument('--count', type=int, default=10)
    parser.add_argument('--processes', type=int, default=None)
    parser.add_argument('--base-port', type=int, default=None,
                        help='port of the first device (default 22001 for the example fleet of 10, '
                             'else ephemeral ports)')
    parser.add_argument('--known-hosts', default=EXAMPLE_KNOWN_HOSTS,
                        help='known_hosts file to write (default: build/fleet-sim/known_hosts, '
                             'which examples/inventory.yaml names)')
    parser.add_argument('--inventory', default=None, help='also write a YAML inventory here')
    parser.add_argument('--stall', default='', help='comma-separated indices of devices that never answer')
    args = parser.parse_args()
    base_port = args.base_port if args.base_port is not None else (22001 if args.count == 10 else 0)
    stall = [int(i) for i in args.stall.split(',') if i]
    with FleetSim(args.count, args.processes, stall=stall, base_port=base_port) as fleet:
        fleet.write_known_hosts(args.known_hosts)
        if args.inventory:
            fleet.write_inventory(args.inventory, args.known_hosts)
        print('%d simulated routers on %s, ports %d-%d (pids %s); known_hosts: %s%s; Ctrl-C stops them'
              % (len(fleet.devices), fleet.devices[0].host, min(d.port for d in fleet.devices),
                 max(d.port for d in fleet.devices), ' '.join(map(str, fleet.pids)), args.known_hosts,
                 '; inventory: %s' % args.inventory if args.inventory else ''))
        sys.stdout.flush()
        try:
            while all(server.process.poll() is None for server in fleet.servers):
                time.sleep(0.5)
        except KeyboardInterrupt:
            pass


if __name__ == '__main__':
    main()
