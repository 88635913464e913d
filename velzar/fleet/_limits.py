"""Room for many connections at once: the soft open-file limit raised toward the hard one when a fleet needs it."""
import logging
import os

log = logging.getLogger("velzar.fleet")

# Each connection holds its socket, and briefly a known_hosts file while it
# verifies the host key; the rest is for what the program has open besides.
PER_CONNECTION = 2
SPARE = 32


def open_descriptors() -> int:
    """How many descriptors this process has open (0 where the system does not tell)."""
    for folder in ("/proc/self/fd", "/dev/fd"):
        try:
            return len(os.listdir(folder))
        except OSError:
            continue
    return 0


def room_for(connections: int) -> int:
    """Makes room for `connections` more connections in this process: raises the soft RLIMIT_NOFILE toward the
    hard limit when it is too low, and logs that. Returns how many connections fit (fewer than asked only when
    the hard limit is too low)."""
    try:
        import resource
    except ImportError:  # not POSIX: nothing to raise
        return connections
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    in_use = open_descriptors()
    needed = in_use + SPARE + PER_CONNECTION * connections
    if soft == resource.RLIM_INFINITY or needed <= soft:
        return connections
    target = needed if hard == resource.RLIM_INFINITY else min(needed, hard)
    if target > soft:
        try:
            resource.setrlimit(resource.RLIMIT_NOFILE, (target, hard))
        except (ValueError, OSError) as error:
            log.warning("could not raise the open-file limit (RLIMIT_NOFILE) from %d to %d: %s", soft, target, error)
            target = soft
        else:
            log.info("raised the open-file limit (RLIMIT_NOFILE) from %d to %d for %d connections at once",
                     soft, target, connections)
    if target >= needed:
        return connections
    fits = max(1, (target - in_use - SPARE) // PER_CONNECTION)
    log.warning("the open-file limit (RLIMIT_NOFILE, hard limit %s) leaves room for %d connections at once, "
                "not %d: the fleet runs %d at a time", "unlimited" if hard == resource.RLIM_INFINITY else hard,
                fits, connections, fits)
    return fits
