"""The result of one command: what was sent, every byte that came back, and how and when it ended."""
from typing import Any, Dict, Optional


class Result:
    """One command's outcome. `raw` keeps every byte; `output` is the same as text (UTF-8, a device's stray
    invalid byte replaced, never an exception), decoded when first read."""

    __slots__ = ("command", "raw", "raw_stderr", "exit_status", "exit_signal", "elapsed", "ended_by",
                 "_output", "_stderr")

    def __init__(self, command: str, raw: bytes, raw_stderr: bytes = b"", exit_status: Optional[int] = None,
                 exit_signal: Optional[str] = None, elapsed: float = 0.0, ended_by: str = "eof",
                 output: Optional[str] = None) -> None:
        self.command = command
        self.raw = raw
        self.raw_stderr = raw_stderr
        self.exit_status = exit_status
        self.exit_signal = exit_signal
        self.elapsed = elapsed
        self.ended_by = ended_by
        self._output = output
        self._stderr: Optional[str] = None

    @property
    def output(self) -> str:
        """The output as text."""
        if self._output is None:
            self._output = self.raw.decode("utf-8", "replace")
        return self._output

    @property
    def stderr(self) -> str:
        """The error stream as text."""
        if self._stderr is None:
            self._stderr = self.raw_stderr.decode("utf-8", "replace")
        return self._stderr

    @property
    def ok(self) -> bool:
        """True when the command reached its prompt, or ended with exit status 0."""
        return self.ended_by == "prompt" or self.exit_status == 0

    def __str__(self) -> str:
        return self.output

    def __repr__(self) -> str:
        return "Result(command=%r, ended_by=%r, exit_status=%r, elapsed=%.3f, output=<%d chars>)" % (
            self.command, self.ended_by, self.exit_status, self.elapsed, len(self.output))

    def _key(self) -> Any:
        return (self.command, self.raw, self.raw_stderr, self.exit_status, self.exit_signal, self.ended_by,
                self.output)

    def __eq__(self, other: object) -> bool:
        return isinstance(other, Result) and self._key() == other._key()

    __hash__ = None  # type: ignore[assignment]

    def __getstate__(self) -> Dict[str, Any]:
        return {"command": self.command, "raw": self.raw, "raw_stderr": self.raw_stderr,
                "exit_status": self.exit_status, "exit_signal": self.exit_signal, "elapsed": self.elapsed,
                "ended_by": self.ended_by, "output": self._output}

    def __setstate__(self, state: Dict[str, Any]) -> None:
        self.__init__(**state)  # type: ignore[misc]
