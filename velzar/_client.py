"""velzar.Client: one SSH connection to one device, with every way devices log in and host keys verified."""
import errno
import logging
import os
import threading
import time
from typing import TYPE_CHECKING, Any, Callable, Dict, Iterable, Iterator, List, Mapping, Optional, Sequence, Tuple, Union

from . import _ssh
from ._hostkeys import HostKey, KnownHosts, fingerprint, key_type
from ._result import Result

if TYPE_CHECKING:
    from ._shell import Shell
from .errors import (AuthenticationError, ChannelError, CommandTimeout, ConnectError, ConnectTimeout,
                     DisconnectedError, Error, HostKeyError, Interrupted)

log = logging.getLogger("velzar")

PathLike = Union[str, "os.PathLike[str]"]

# The categories of `algorithms`, as libssh2 names them.
ALGORITHM_CATEGORIES = ("kex", "hostkey", "cipher", "mac", "compression")

# How long one channel request (open, exec, pty, shell) may wait for the
# device, at most: a call's own limit, when shorter, bounds it too.
_REQUEST_TIMEOUT = 30.0

_supported: Optional[Dict[str, Tuple[str, ...]]] = None


def supported_algorithms() -> Dict[str, Tuple[str, ...]]:
    """What the linked libssh2 can negotiate, per category: {"kex": (...), "hostkey": (...), "cipher": (...),
    "mac": (...), "compression": (...)}."""
    global _supported
    if _supported is None:
        _supported = {k: tuple(v) for k, v in _ssh.supported_algorithms().items()}
    return dict(_supported)


def _seconds(name: str, value: Optional[float]) -> float:
    if value is None:
        return float("inf")
    if isinstance(value, bool) or not isinstance(value, (int, float)):
        raise TypeError("%s must be a number of seconds, not %s" % (name, type(value).__name__))
    if not value > 0:
        raise ValueError("%s must be more than 0 seconds, not %r" % (name, value))
    return float(value)


def _algorithm_preferences(algorithms: Optional[Mapping[str, Union[str, Iterable[str]]]]) -> Dict[str, str]:
    """Checks `algorithms` against what libssh2 supports; the preference lists libssh2 takes."""
    if algorithms is None:
        return {}
    if not isinstance(algorithms, Mapping):
        raise TypeError("algorithms must be a dict of lists, such as {'cipher': ['aes128-ctr']}")
    supported = supported_algorithms()
    preferences = {}
    for category, names in algorithms.items():
        if category not in ALGORITHM_CATEGORIES:
            raise ValueError("unknown algorithm category %r; the categories are %s"
                             % (category, ", ".join(ALGORITHM_CATEGORIES)))
        listed = [n.strip() for n in names.split(",")] if isinstance(names, str) else list(names)
        if not listed or not all(isinstance(n, str) and n for n in listed):
            raise ValueError("algorithms[%r] must list algorithm names" % category)
        unknown = [n for n in listed if n not in supported[category]]
        if unknown:
            raise ValueError("this libssh2 does not support the %s algorithm%s %s; it supports %s"
                             % (category, "s" if len(unknown) > 1 else "", ", ".join(map(repr, unknown)),
                                ", ".join(supported[category])))
        preferences[category] = ",".join(listed)
    return preferences


# The orders velzar asks for when `algorithms` names no order of its own:
# measured with bulk output against OpenSSH's sshd and dropbear. AES-GCM
# (libssh2 1.11 and later) is the cheapest where the server has it; with
# AES-CTR, HMAC-SHA1 (still sound as a MAC) costs dropbear's software
# hashing about 30% less CPU than HMAC-SHA2-256 and costs sshd nothing
# measurable; the encrypt-then-MAC forms, where libssh2 has them, come first.
# chacha20-poly1305 (libssh2 1.11.1) keeps libssh2's own place, after these:
# its portable C code cost the client 0.65-0.70 s per 100 MB, against 0.24 s
# for aes128-gcm and 0.29-0.30 s for AES-CTR, and it was no faster against
# dropbear, whose AES-CTR it would spare.
_PREFERRED = {
    "cipher": ("aes128-gcm@openssh.com", "aes256-gcm@openssh.com", "aes128-ctr", "aes256-ctr", "aes192-ctr"),
    "mac": ("hmac-sha2-256-etm@openssh.com", "hmac-sha1-etm@openssh.com", "hmac-sha2-512-etm@openssh.com",
            "hmac-sha1", "hmac-sha2-256", "hmac-sha2-512"),
}


def _default_preferences() -> Dict[str, str]:
    """For each category with a speed-ordered default: the preferred names the
    linked libssh2 has, then the rest of what it supports, in its own order."""
    supported = supported_algorithms()
    orders = {}
    for category, preferred in _PREFERRED.items():
        first = [name for name in preferred if name in supported[category]]
        orders[category] = ",".join(first + [name for name in supported[category] if name not in first])
    return orders


def _pins(host_key: Union[None, str, Sequence[str]]) -> Tuple[str, ...]:
    if host_key is None:
        return ()
    pins = (host_key,) if isinstance(host_key, str) else tuple(host_key)
    for pin in pins:
        if not isinstance(pin, str) or not pin.startswith("SHA256:"):
            raise ValueError("host_key takes fingerprints as OpenSSH prints them, 'SHA256:...', not %r" % (pin,))
    return tuple(p.rstrip("=") for p in pins)


class Client:
    """One SSH connection to one device.

    `connect()` (or `with Client(...) as c:`) resolves the host, tries each of its addresses, runs the key
    exchange, verifies the host key and only then logs in, with the first method the server offers of:
    publickey (`private_key`), the agent's keys (`agent`), keyboard-interactive and password (`password`).
    With `username=None` there is no login at all, as TL1 elements expect. Times are in seconds.
    """

    def __init__(self, host: str, port: int = 22, *, username: Optional[str] = None,
                 password: Optional[str] = None, private_key: Union[None, PathLike, bytes] = None,
                 passphrase: Optional[str] = None, agent: Union[bool, str] = False,
                 known_hosts: Optional[PathLike] = "~/.ssh/known_hosts",
                 host_key: Union[None, str, Sequence[str]] = None, accept_new_host_key: bool = False,
                 verify_host_key: bool = True,
                 algorithms: Optional[Mapping[str, Union[str, Iterable[str]]]] = None,
                 prompt: Optional[str] = None, connect_timeout: Optional[float] = 10.0,
                 command_timeout: Optional[float] = 60.0, read_timeout: Optional[float] = 10.0) -> None:
        if not isinstance(host, str) or not host:
            raise TypeError("host must be a host name or an IP address (str)")
        if isinstance(port, bool) or not isinstance(port, int) or not 0 < port < 65536:
            raise ValueError("port must be an int from 1 to 65535, not %r" % (port,))
        for name, value in (("username", username), ("password", password), ("passphrase", passphrase),
                            ("prompt", prompt)):
            if value is not None and not isinstance(value, str):
                raise TypeError("%s must be a str or None, not %s" % (name, type(value).__name__))
        if accept_new_host_key and known_hosts is None:
            raise ValueError("accept_new_host_key needs a known_hosts file to add the key to")
        self.host = host
        self.port = port
        self.username = username
        self._password = password
        self._private_key = private_key
        self._passphrase = passphrase
        self._agent = agent
        self._known_hosts = KnownHosts(os.fspath(known_hosts)) if known_hosts is not None else None
        self._pins = _pins(host_key)
        self._accept_new = bool(accept_new_host_key)
        self._verify = bool(verify_host_key)
        self._preferences = _algorithm_preferences(algorithms)
        self.prompt = prompt
        self.connect_timeout = _seconds("connect_timeout", connect_timeout)
        self.command_timeout = _seconds("command_timeout", command_timeout)
        self.read_timeout = _seconds("read_timeout", read_timeout)
        self._session: Optional[_ssh.Session] = None
        self._host_key: Optional[HostKey] = None
        self._algorithms: Dict[str, str] = {}
        self._patterns: Dict[str, _ssh.Pattern] = {}
        self._lock = threading.RLock()

    # ---- Lifetime ----

    @property
    def peer(self) -> str:
        """host:port, as messages name the device ([::1]:22 for an IPv6 literal)."""
        return ("[%s]:%d" if ":" in self.host else "%s:%d") % (self.host, self.port)

    def connect(self) -> "Client":
        """Connects, verifies the host key and logs in; returns the client. Connected already: nothing."""
        with self._lock:
            if self._session is not None:
                return self
            deadline = time.monotonic() + self.connect_timeout
            session = _ssh.Session()
            try:
                self._connect(session, deadline)
            except BaseException:
                session.disconnect()
                raise
            self._session = session
            return self

    def _remaining(self, deadline: float) -> float:
        left = deadline - time.monotonic()
        if left <= 0:
            raise ConnectTimeout("connecting to %s took longer than connect_timeout (%g s)"
                                 % (self.peer, self.connect_timeout), host=self.host, port=self.port)
        return left

    def _connect(self, session: _ssh.Session, deadline: float) -> None:
        preferences = dict(_default_preferences())
        preferences.update(self._preferences)
        if self._verify and not self._pins and self._known_hosts is not None and "hostkey" not in preferences:
            # Ask first for the key types already on file, as OpenSSH does: a
            # server that then presents another type is not the one on file.
            known = self._known_hosts.known_types(self.host, self.port)
            supported = supported_algorithms()["hostkey"]
            first = [a for t in known for a in _algorithms_for_key_type(t) if a in supported]
            if first:
                preferences["hostkey"] = ",".join(first + [a for a in supported if a not in first])
        log.debug("connecting to %s", self.peer)
        try:
            address = session.connect(self.host, self.port, self._remaining(deadline), preferences)
        except _ssh.NativeError as error:
            raise self._map(error, None, connecting=True) from None
        log.debug("connected to %s over %s", self.peer, address)
        algorithm, blob = session.host_key()
        self._host_key = HostKey(algorithm, blob)
        self._algorithms = dict(session.negotiated())
        log.debug("%s negotiated %s", self.peer,
                  ", ".join("%s %s" % item for item in sorted(self._algorithms.items())))
        log.debug("%s host key %s %s", self.peer, algorithm, self._host_key.fingerprint)
        if self._verify:
            self._verify_host_key(self._host_key)
        if self.username is not None:
            self._authenticate(session, deadline)

    def close(self) -> None:
        """Says goodbye and frees the connection; calling it again does nothing."""
        with self._lock:
            session, self._session = self._session, None
        if session is not None:
            session.disconnect()
            log.debug("closed %s", self.peer)

    def __enter__(self) -> "Client":
        return self.connect()

    def __exit__(self, *exc: Any) -> None:
        self.close()

    @property
    def connected(self) -> bool:
        """Whether the connection is up: True only while the device has not closed it."""
        session = self._session
        if session is None:
            return False
        if session.alive():
            return True
        self._drop(session)
        return False

    def _drop(self, session: _ssh.Session) -> None:
        # The transport is gone: free it, so that connect() starts afresh.
        with self._lock:
            if self._session is session:
                self._session = None
        session.disconnect()

    @property
    def host_key(self) -> Optional[HostKey]:
        """The server's host key, after connect()."""
        return self._host_key

    @property
    def algorithms(self) -> Dict[str, str]:
        """What the key exchange settled, per category (kex, hostkey, cipher, mac, compression)."""
        return dict(self._algorithms)

    def interrupt(self) -> None:
        """Ends the command running in another thread (it raises Interrupted)."""
        session = self._session
        if session is not None:
            session.interrupt()

    def __repr__(self) -> str:
        state = "connected" if self._session is not None else "not connected"
        who = "%s@" % self.username if self.username is not None else ""
        return "<velzar.Client %s%s, %s>" % (who, self.peer, state)

    # ---- Host keys and login ----

    def _verify_host_key(self, key: HostKey) -> None:
        fp = key.fingerprint
        if self._pins:
            if fp in self._pins:
                log.debug("%s host key matches the pinned fingerprint", self.peer)
                return
            raise HostKeyError("host key of %s is %s %s, which is not the pinned %s; no credentials were sent"
                               % (self.peer, key.algorithm, fp, ", ".join(self._pins)),
                               host_key=key, reason="mismatch", host=self.host, port=self.port)
        if self._known_hosts is None:
            raise HostKeyError("host key of %s (%s %s) cannot be verified: no known_hosts file and no "
                               "host_key given; pass host_key=%r to trust it, or verify_host_key=False"
                               % (self.peer, key.algorithm, fp, fp),
                               host_key=key, reason="unknown", host=self.host, port=self.port)
        path = self._known_hosts.path
        verdict = self._known_hosts.check(self.host, self.port, key.key)
        if verdict.status == "changed" and verdict.entry is not None \
                and verdict.entry.key_type != key_type(key.key) \
                and not any(a in supported_algorithms()["hostkey"]
                            for a in _algorithms_for_key_type(verdict.entry.key_type)):
            # Only keys this libssh2 cannot use are on file: nothing to compare with.
            verdict = verdict._replace(status="unknown", entry=None)
        entry = verdict.entry
        if verdict.status == "known" and entry is not None:
            log.debug("%s host key found in %s line %d", self.peer, path, entry.line)
            return
        if verdict.status == "revoked" and entry is not None:
            raise HostKeyError("host key of %s (%s %s) is marked @revoked in %s line %d; refusing to connect"
                               % (self.peer, key.algorithm, fp, path, entry.line),
                               host_key=key, reason="revoked", host=self.host, port=self.port)
        if verdict.status == "changed" and entry is not None:
            raise HostKeyError(
                "HOST KEY OF %s HAS CHANGED: %s line %d holds %s %s, the server presented %s %s. Someone may "
                "be intercepting this connection (man in the middle), or the device's key was replaced. No "
                "credentials were sent. If the change is expected, remove the old entry "
                "(ssh-keygen -R '%s' -f %s) and connect again."
                % (self.peer, path, entry.line, entry.key_type, fingerprint(entry.key), key.algorithm, fp,
                   _known_hosts_name(self.host, self.port), path),
                host_key=key, reason="changed", host=self.host, port=self.port)
        if self._accept_new:
            self._known_hosts.add(self.host, self.port, key.key)
            log.warning("added the host key of %s (%s %s) to %s", self.peer, key.algorithm, fp, path)
            return
        raise HostKeyError(
            "host key of %s is not known: %s %s is not in %s. If that is the device's key, trust it with "
            "host_key=%r, or accept_new_host_key=True to add it to the file on first use."
            % (self.peer, key.algorithm, fp, path, fp),
            host_key=key, reason="unknown", host=self.host, port=self.port)

    def _authenticate(self, session: _ssh.Session, deadline: float) -> None:
        user = self.username or ""
        try:
            offered_list = session.auth_methods(user, self._remaining(deadline))
        except _ssh.NativeError as error:
            raise self._map(error, None, connecting=True) from None
        if offered_list is None:
            log.debug("%s accepted %s without credentials (method none)", self.peer, user)
            return
        offered = tuple(offered_list.split(","))
        log.debug("%s offers %s", self.peer, ", ".join(offered))
        tried: List[str] = []
        for method, attempt in self._methods(session, user, offered, deadline):
            tried.append(method)
            try:
                attempt()
            except _ssh.NativeError as error:
                # Only a refusal moves on to the next method: a connection
                # that went away or a server that went quiet is no answer.
                if error.failure not in ("auth", "agent") or error.transport_lost or error.timed_out:
                    raise self._map(error, None, connecting=True) from None
                log.debug("%s refused %s for %s: %s", self.peer, method, user, error)
                continue
            log.debug("%s logged in as %s with %s", self.peer, user, method)
            return
        if not tried:
            needs = []
            if "publickey" in offered:
                needs.append("a private_key or agent=True")
            if "password" in offered or "keyboard-interactive" in offered:
                needs.append("a password")
            hint = "give %s" % " or ".join(needs) if needs else "velzar speaks none of these methods"
            raise AuthenticationError("cannot log in to %s as %s: the server offers %s, and no credential given "
                                      "fits them; %s" % (self.peer, user, ", ".join(offered), hint),
                                      offered=offered, tried=tried, host=self.host, port=self.port)
        raise AuthenticationError("authentication failed for %s@%s: the server offers %s; tried %s, refused"
                                  % (user, self.peer, ", ".join(offered), ", ".join(tried)),
                                  offered=offered, tried=tried, host=self.host, port=self.port)

    def _methods(self, session: _ssh.Session, user: str, offered: Tuple[str, ...],
                 deadline: float) -> Iterator[Tuple[str, Callable[[], object]]]:
        """(name, attempt) for each method to try, in order, among those offered."""
        passphrase = self._passphrase or ""
        if self._private_key is not None and "publickey" in offered:
            key = self._private_key
            if isinstance(key, (bytes, bytearray)):
                yield "publickey", lambda: session.auth_publickey_memory(user, bytes(key), passphrase,
                                                                         self._remaining(deadline))
            elif isinstance(key, str) and "-----BEGIN" in key:
                yield "publickey", lambda: session.auth_publickey_memory(user, key.encode(), passphrase,
                                                                         self._remaining(deadline))
            else:
                path = os.path.expanduser(os.fspath(key))
                yield "publickey", lambda: session.auth_publickey_file(user, path, passphrase,
                                                                       self._remaining(deadline))
        if self._agent and "publickey" in offered:
            agent_path = self._agent if isinstance(self._agent, str) else ""
            yield "agent", lambda: session.auth_agent(user, agent_path, self._remaining(deadline))
        if self._password is not None and "keyboard-interactive" in offered:
            password = self._password
            yield "keyboard-interactive", lambda: session.auth_keyboard_interactive(user, password,
                                                                                    self._remaining(deadline))
        if self._password is not None and "password" in offered:
            password = self._password
            yield "password", lambda: session.auth_password(user, password, self._remaining(deadline))

    # ---- Commands ----

    def _require(self) -> _ssh.Session:
        session = self._session
        if session is None:
            raise DisconnectedError("not connected to %s: call connect() first" % self.peer,
                                    host=self.host, port=self.port)
        return session

    def _pattern(self, prompt: Optional[str]) -> Optional[_ssh.Pattern]:
        """The compiled form of a prompt, compiled once per distinct prompt."""
        if not prompt:
            return None
        pattern = self._patterns.get(prompt)
        if pattern is None:
            if len(self._patterns) > 64:
                self._patterns.clear()
            pattern = self._patterns[prompt] = _ssh.Pattern(prompt)
        return pattern

    def run(self, command: str, *, prompt: Optional[str] = None, timeout: Optional[float] = None,
            read_timeout: Optional[float] = None) -> Result:
        """Runs `command` on a fresh exec channel; ends at the end of its output or at the prompt (this call's,
        else the client's), which stays part of the output."""
        if not isinstance(command, str):
            raise TypeError("command must be a str, not %s" % type(command).__name__)
        session = self._require()
        total = self.command_timeout if timeout is None else _seconds("timeout", timeout)
        idle = self.read_timeout if read_timeout is None else _seconds("read_timeout", read_timeout)
        pattern = self._pattern(prompt if prompt is not None else self.prompt)
        start = time.monotonic()
        try:
            raw, raw_stderr, status, signal, ended = session.run(command.encode("utf-8"), pattern, total, idle,
                                                                 min(_REQUEST_TIMEOUT, total))
        except _ssh.NativeError as error:
            log.debug("%r on %s failed after %.3f s: %s", command, self.peer, time.monotonic() - start, error)
            raise self._map(error, command, total=total, idle=idle) from None
        elapsed = time.monotonic() - start
        log.debug("%r on %s ended by %s after %.3f s (%d bytes)", command, self.peer, ended, elapsed, len(raw))
        return Result(command, raw, raw_stderr, status, signal, elapsed, ended)

    # ---- Shells ----

    def shell(self, *, term: str = "vt100", width: int = 80, height: int = 24, pty: bool = True,
              subsystem: Optional[str] = None, prompt: Optional[str] = None, newline: str = "\n",
              pager: Union[bool, str] = True, timeout: Optional[float] = None) -> "Shell":
        """Opens an interactive shell (or the SSH `subsystem`) and reads up to its first prompt: `prompt`
        (ECMAScript), or learned from what the device prints once it falls quiet (prompt="": wait for nothing). `pager`: True answers the
        common pager prompts, a pattern names others, False leaves them alone. A context manager."""
        from ._shell import Shell

        session = self._require()
        limit = self.command_timeout if timeout is None else _seconds("timeout", timeout)
        try:
            channel = session.open_shell(term, width, height, bool(pty), subsystem or "",
                                         min(_REQUEST_TIMEOUT, limit))
        except _ssh.NativeError as error:
            raise self._map(error, None) from None
        log.debug("%s opened a %s", self.peer, "subsystem %r" % subsystem if subsystem else "shell")
        try:
            return Shell(self, channel, prompt=prompt, newline=newline, pager=pager, timeout=limit)
        except BaseException:
            channel.close()
            raise

    # ---- Errors ----

    def _map(self, error: _ssh.NativeError, command: Optional[str], total: float = 0.0, idle: float = 0.0,
             connecting: bool = False) -> Error:
        """The velzar error for a failure of the SSH layer: one table for every call. While connecting, whatever
        goes wrong with the network is a ConnectError (ConnectTimeout when the server went quiet)."""
        failure = error.failure
        detail = str(error)
        where: Dict[str, Any] = dict(host=self.host, port=self.port)
        doing = " while running %r" % command if command is not None else ""
        if connecting and (error.transport_lost or failure == "closed"):
            if failure == "handshake":
                return ConnectError("the SSH key exchange with %s failed: %s" % (self.peer, detail), **where)
            return ConnectError("the connection to %s was lost while logging in: %s" % (self.peer, detail or failure),
                                **where)
        if connecting and failure in ("auth", "agent") and error.timed_out:
            return ConnectTimeout("connecting to %s took longer than connect_timeout (%g s): the server did not "
                                  "answer the login: %s" % (self.peer, self.connect_timeout, detail), **where)
        if error.transport_lost or failure == "closed":
            session = self._session
            if session is not None:
                self._drop(session)
            return DisconnectedError("the connection to %s was lost%s (the device closed it, or the network "
                                     "failed): %s; connect() starts a new one" % (self.peer, doing, detail or failure),
                                     raw=error.output, command=command, **where)
        if failure == "command_timeout":
            return CommandTimeout("%r on %s took longer than its %g s limit (timeout); %d bytes arrived before "
                                  "it was stopped" % (command, self.peer, total, len(error.output)),
                                  limit="command", timeout=total, raw=error.output, command=command, **where)
        if failure == "read_timeout":
            return CommandTimeout("%r on %s: no output for %g s (read_timeout); %d bytes arrived before"
                                  % (command, self.peer, idle, len(error.output)),
                                  limit="read", timeout=idle, raw=error.output, command=command, **where)
        if failure == "interrupted":
            return Interrupted("%r on %s was interrupted" % (command, self.peer), raw=error.output,
                               command=command, **where)
        if failure == "write" and error.timed_out:
            # The device stopped taking input (its window stayed shut) for the whole limit.
            writing = "%r on %s" % (command, self.peer) if command is not None else "writing to %s" % self.peer
            return CommandTimeout("%s took longer than its %g s limit: the device stopped taking input"
                                  % (writing, total), limit="command", timeout=total, raw=error.output, command=command,
                                  **where)
        if failure == "ended":
            return ChannelError("%s ended the channel%s: %s" % (self.peer, doing, detail), raw=error.output,
                                command=command, **where)
        if failure in ("channel", "exec", "write", "read"):
            return ChannelError("%s refused or failed a channel request%s: %s" % (self.peer, doing, detail),
                                raw=error.output, command=command, **where)
        if failure in ("auth", "agent"):
            return AuthenticationError("authentication with %s failed: %s" % (self.peer, detail), **where)
        timed_out = (failure == "tcp_connect" and error.code == errno.ETIMEDOUT) or \
            (failure == "handshake" and error.timed_out)
        if timed_out:
            return ConnectTimeout("connecting to %s took longer than connect_timeout (%g s): %s"
                                  % (self.peer, self.connect_timeout, detail), **where)
        what = {"resolve": "cannot resolve %s" % self.host, "tcp_connect": "cannot connect to %s" % self.peer,
                "handshake": "the SSH key exchange with %s failed" % self.peer}.get(failure)
        if what is not None:
            return ConnectError("%s: %s" % (what, detail), **where)
        return Error("%s: %s" % (self.peer, detail), **where)


def _algorithms_for_key_type(key_type_name: str) -> List[str]:
    """The host key algorithms that use keys of one type."""
    if key_type_name == "ssh-rsa":
        return ["rsa-sha2-512", "rsa-sha2-256", "ssh-rsa"]
    return [key_type_name]


def _known_hosts_name(host: str, port: int) -> str:
    return host if port == 22 else "[%s]:%d" % (host, port)
