"""How a simulated server ends with the test that started it: on SIGTERM,
SIGINT, or its stdin reaching EOF (the test died without stopping it)."""

import os
import signal
import threading


def watch_stdin(on_eof):
    """Call on_eof, from a daemon thread, once stdin reaches EOF."""
    def reader():
        try:
            while os.read(0, 65536):
                pass
        except OSError:
            pass
        on_eof()
    threading.Thread(target=reader, name='stdin-watch', daemon=True).start()


def stop_event(loop, watch=True):
    """An asyncio.Event of `loop` that SIGTERM, SIGINT and (with `watch`) stdin's EOF set."""
    import asyncio
    stop = asyncio.Event()
    for signum in (signal.SIGTERM, signal.SIGINT):
        loop.add_signal_handler(signum, stop.set)
    if watch:
        watch_stdin(lambda: loop.call_soon_threadsafe(stop.set))
    return stop
