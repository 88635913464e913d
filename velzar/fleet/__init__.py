"""velzar.fleet: one piece of work on many devices at once (a thread pool by default, or any executor)."""
import concurrent.futures
import logging
import random
import time
from typing import Any, Callable, Dict, List, Mapping, Optional, Sequence, Tuple, Union

from .._client import Client
from .._result import Result
from ..errors import ConnectError, HostKeyError
from ._inventory import load_inventory
from ._limits import room_for
from ._progress import Progress

log = logging.getLogger("velzar.fleet")

Target = Mapping[str, Any]
Work = Union[str, Sequence[str], Callable[[Client], Any]]

# The longest pause between two connection attempts.
_MAX_RETRY_DELAY = 30.0


class Outcome:
    """What one device gave: `value` (a list of Result for commands, or what the callable returned; for commands
    that failed part way, the results before the failure), `error` (the exception, or None), `elapsed` (seconds,
    connecting included) and `attempts` (connection attempts made)."""

    __slots__ = ("name", "host", "port", "value", "error", "elapsed", "attempts")

    def __init__(self, name: str, host: str, port: int, value: Any = None, error: Optional[BaseException] = None,
                 elapsed: float = 0.0, attempts: int = 0) -> None:
        self.name = name
        self.host = host
        self.port = port
        self.value = value
        self.error = error
        self.elapsed = elapsed
        self.attempts = attempts

    @property
    def ok(self) -> bool:
        """True when the work ran to its end on this device."""
        return self.error is None

    @property
    def results(self) -> List[Result]:
        """The command results (empty for a callable's value)."""
        value = self.value
        if isinstance(value, list) and all(isinstance(r, Result) for r in value):
            return value
        return []

    def __reduce__(self) -> Tuple[type, Tuple[Any, ...]]:
        return (Outcome, (self.name, self.host, self.port, self.value, self.error, self.elapsed, self.attempts))

    def __repr__(self) -> str:
        state = "ok" if self.error is None else "%s: %s" % (type(self.error).__name__, self.error)
        return "<Outcome %s (%s:%d) %s in %.3f s, %d attempt%s>" % (
            self.name, self.host, self.port, state, self.elapsed, self.attempts, "" if self.attempts == 1 else "s")


class Commands:
    """Work that runs commands in order: each on its own exec channel, or all in one interactive shell
    (`shell=True`, for devices that refuse exec), where the prompt is learned unless the target gives one.
    `timeout`: each command's limit in seconds (None: the client's command_timeout). Picklable."""

    def __init__(self, commands: Union[str, Sequence[str]], *, shell: bool = False,
                 timeout: Optional[float] = None) -> None:
        listed = [commands] if isinstance(commands, str) else list(commands)
        if not listed or not all(isinstance(c, str) for c in listed):
            raise TypeError("commands must be a str or a list of str")
        self.commands = listed
        self.shell = bool(shell)
        self.timeout = timeout

    def run(self, client: Client, results: List[Result]) -> None:
        """Runs the commands, appending each result to `results` as it comes."""
        if self.shell:
            with client.shell(prompt=client.prompt or None, timeout=self.timeout) as shell:
                for command in self.commands:
                    results.append(shell.command(command, timeout=self.timeout))
        else:
            for command in self.commands:
                results.append(client.run(command, timeout=self.timeout))

    def __call__(self, client: Client) -> List[Result]:
        results: List[Result] = []
        self.run(client, results)
        return results

    def __eq__(self, other: object) -> bool:
        return isinstance(other, Commands) and (self.commands, self.shell, self.timeout) == (
            other.commands, other.shell, other.timeout)

    __hash__ = None  # type: ignore[assignment]

    def __repr__(self) -> str:
        return "Commands(%r, shell=%r, timeout=%r)" % (self.commands, self.shell, self.timeout)


def _identity(target: Target) -> Tuple[str, str, int]:
    host = str(target.get("host", "?"))
    port = target.get("port", 22)
    port = port if isinstance(port, int) else 22
    name = target.get("name")
    if name is None:
        name = host if port == 22 else "%s:%d" % (host, port)
    return str(name), host, port


def _retryable(error: BaseException) -> bool:
    # A changed host key stays changed: only the network's failures may pass.
    return isinstance(error, ConnectError) and not isinstance(error, HostKeyError)


def run_one(target: Target, work: Union[Commands, Callable[[Client], Any]], retries: int = 0,
            retry_delay: float = 1.0) -> Outcome:
    """The work on one device, every failure caught into the Outcome. What each executor runs (picklable)."""
    name, host, port = _identity(target)
    arguments = {k: v for k, v in target.items() if k != "name"}
    start = time.monotonic()
    attempts = 0
    value: Any = None
    try:
        client = Client(**arguments)
        while True:
            attempts += 1
            try:
                client.connect()
                break
            except Exception as error:
                if attempts > retries or not _retryable(error):
                    raise
                pause = min(_MAX_RETRY_DELAY, retry_delay * 2 ** (attempts - 1)) * random.uniform(0.5, 1.0)
                log.debug("%s: %s; attempt %d of %d in %.2f s", name, error, attempts + 1, retries + 1, pause)
                time.sleep(pause)
        try:
            if isinstance(work, Commands):
                value = []
                work.run(client, value)
            else:
                value = work(client)
        finally:
            client.close()
    except Exception as error:
        log.debug("%s failed: %s: %s", name, type(error).__name__, error)
        return Outcome(name, host, port, value, error, time.monotonic() - start, attempts)
    return Outcome(name, host, port, value, None, time.monotonic() - start, attempts)


def _work(work: Work, shell: bool, timeout: Optional[float]) -> Union[Commands, Callable[[Client], Any]]:
    if isinstance(work, Commands):
        if shell and not work.shell:
            return Commands(work.commands, shell=True, timeout=work.timeout if timeout is None else timeout)
        return work
    if isinstance(work, str) or (isinstance(work, Sequence) and not callable(work)):
        return Commands(work, shell=shell, timeout=timeout)
    if callable(work):
        if shell:
            raise ValueError("shell=True applies to commands; a callable opens its own shell (client.shell())")
        return work
    raise TypeError("work is a command (str), a list of commands, or a callable taking a connected client")


def run(targets: Sequence[Target], work: Work, *, workers: int = 64,
        executor: Optional[concurrent.futures.Executor] = None, progress: Optional[bool] = None,
        shell: bool = False, timeout: Optional[float] = None, retries: int = 0,
        retry_delay: float = 1.0) -> List[Outcome]:
    """Runs `work` on every target and returns one Outcome per target, in the targets' order.

    targets: dicts of velzar.Client keyword arguments (host, port, username, password, ...), each with an
    optional "name" (default: host, or host:port). work: a command, a list of commands (each result a
    velzar.Result; `shell=True` runs them in one interactive shell), or a callable given the connected client,
    whose return value becomes Outcome.value. One device's failure never stops the others: it becomes that
    Outcome's error. `retries`: more connection attempts after a connection error (never after a host key or
    authentication failure), `retry_delay` seconds apart, doubling. `timeout`: each command's limit.

    executor: any concurrent.futures.Executor (a process pool, a Dask cluster's client.get_executor()); targets,
    outcomes and commands pickle, and so must a callable. Default: a thread pool of `workers` threads, with the
    soft open-file limit raised when they need more descriptors than it allows. progress: True shows a bar
    on stderr (tqdm), False none, None one when stderr is a terminal."""
    targets = list(targets)
    for number, target in enumerate(targets):
        if not isinstance(target, Mapping):
            raise TypeError("target %d is a %s; targets are dicts of velzar.Client arguments"
                            % (number, type(target).__name__))
    if isinstance(workers, bool) or not isinstance(workers, int) or workers < 1:
        raise ValueError("workers must be a positive int, not %r" % (workers,))
    if isinstance(retries, bool) or not isinstance(retries, int) or retries < 0:
        raise ValueError("retries must be an int >= 0, not %r" % (retries,))
    job = _work(work, shell, timeout)
    if not targets:
        return []
    own = executor is None
    if own:
        wanted = min(workers, len(targets))
        executor = concurrent.futures.ThreadPoolExecutor(max_workers=room_for(wanted),
                                                         thread_name_prefix="velzar-fleet")
    elif isinstance(executor, concurrent.futures.ThreadPoolExecutor):
        room_for(min(getattr(executor, "_max_workers", workers), len(targets)))
    assert executor is not None
    bar = Progress(len(targets), progress)
    outcomes: List[Optional[Outcome]] = [None] * len(targets)
    pending: Dict[concurrent.futures.Future, int] = {}  # type: ignore[type-arg]
    finished = False
    try:
        for index, target in enumerate(targets):
            pending[executor.submit(run_one, target, job, retries, retry_delay)] = index
        for future in concurrent.futures.as_completed(pending):
            index = pending[future]
            try:
                outcome = future.result()
            except Exception as error:
                # The executor failed to carry it (a pickling error, a lost worker).
                name, host, port = _identity(targets[index])
                outcome = Outcome(name, host, port, None, error, 0.0, 0)
            outcomes[index] = outcome
            bar.update(outcome.ok)
        finished = True
    finally:
        bar.close()
        if not finished:
            for future in pending:
                future.cancel()
        if own:
            # Interrupted: do not wait for the connections still running.
            executor.shutdown(wait=finished)
    return [o for o in outcomes if o is not None]


__all__ = ["run", "run_one", "Outcome", "Commands", "load_inventory"]
