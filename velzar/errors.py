"""velzar's exceptions: one base, then a family for each way talking to a device goes wrong."""
from typing import Any, Optional, Sequence, Tuple


class Error(RuntimeError):
    """Something went wrong talking to a device; every velzar failure is one of these."""

    host: Optional[str]
    port: Optional[int]

    def __init__(self, message: str, *, host: Optional[str] = None, port: Optional[int] = None) -> None:
        super().__init__(message)
        self.host = host
        self.port = port

    def __str__(self) -> str:
        return str(self.args[0]) if self.args else ""


class ConnectError(Error):
    """The connection could not be made: name lookup, TCP, or the SSH key exchange failed."""


class ConnectTimeout(ConnectError, TimeoutError):
    """connect_timeout ran out before the session was up."""


class HostKeyError(ConnectError):
    """The server's host key is unknown, has changed, or does not match the pinned one; no credential was sent."""

    host_key: Any
    reason: str

    def __init__(self, message: str, *, host_key: Any = None, reason: str = "unknown", **kwargs: Any) -> None:
        super().__init__(message, **kwargs)
        self.host_key = host_key
        self.reason = reason


class AuthenticationError(Error):
    """The server accepted none of the credentials tried."""

    offered: Tuple[str, ...]
    tried: Tuple[str, ...]

    def __init__(self, message: str, *, offered: Sequence[str] = (), tried: Sequence[str] = (),
                 **kwargs: Any) -> None:
        super().__init__(message, **kwargs)
        self.offered = tuple(offered)
        self.tried = tuple(tried)


class _WithOutput(Error):
    """An error that ends a command after part of its output has arrived."""

    raw: bytes
    command: Optional[str]

    def __init__(self, message: str, *, raw: bytes = b"", command: Optional[str] = None, **kwargs: Any) -> None:
        super().__init__(message, **kwargs)
        self.raw = raw
        self.command = command

    @property
    def output(self) -> str:
        """What arrived before the error, as text (invalid UTF-8 replaced)."""
        return self.raw.decode("utf-8", "replace")


class ChannelError(_WithOutput):
    """The device refused a channel or a request on one (exec, pseudo-terminal, shell, subsystem), or ended a
    shell before its prompt came (what arrived is in .output)."""


class CommandTimeout(_WithOutput, TimeoutError):
    """A command ran past its limit: the whole command (limit "command") or silence (limit "read")."""

    limit: str
    timeout: Optional[float]

    def __init__(self, message: str, *, limit: str = "command", timeout: Optional[float] = None,
                 **kwargs: Any) -> None:
        super().__init__(message, **kwargs)
        self.limit = limit
        self.timeout = timeout


class Interrupted(_WithOutput):
    """interrupt() was called from another thread while the command ran."""


class DisconnectedError(_WithOutput):
    """The connection is gone: the device closed it, or the transport failed. connect() starts a new one."""


__all__ = [
    "Error", "ConnectError", "ConnectTimeout", "HostKeyError", "AuthenticationError", "ChannelError",
    "CommandTimeout", "Interrupted", "DisconnectedError",
]
