"""Work functions for fleets run in other processes (process pools, Dask workers), importable there by name."""
import os


def version_and_pid(client):
    """Which process ran it, and the device's hostname as its prompt shows it."""
    return os.getpid(), client.run("show version").output.rsplit("\n", 1)[-1]
