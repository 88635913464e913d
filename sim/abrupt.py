"""Ending an SSH connection with no goodbye, as a device that crashes or reboots does: the output already
queued, then the end of the TCP stream."""

import asyncio

# How long a dropped connection's socket waits for the client to close its end.
LINGER = 10.0


class _DroppedEnd(asyncio.Protocol):
    """The socket after the end of its stream: what the client still sends is read and thrown away."""

    def __init__(self, conn, transport):
        self.conn = conn
        self._timer = asyncio.get_running_loop().call_later(LINGER, transport.abort)

    def data_received(self, data):
        pass

    def eof_received(self):
        return False  # the transport closes

    def connection_lost(self, exc):
        self._timer.cancel()
        self.conn.connection_lost(exc)


def drop(conn):
    """Ends asyncssh connection `conn`'s TCP stream after what it has queued, without an SSH disconnect.

    Simply closing would not do: a socket closed with input unread (a window
    adjustment the client sent meanwhile) is reset, and the reset discards
    whatever output the system had not sent yet, so the client would get a
    random part of it. Instead the stream ends with a FIN and the socket reads
    on until the client closes, or LINGER passes."""
    transport = getattr(conn, '_transport', None)
    if transport is None or transport.is_closing():
        return
    transport.set_protocol(_DroppedEnd(conn, transport))
    transport.write_eof()
