"""velzar.Shell: one interactive shell on a device, read up to its prompt, with echo, pager and escapes cleaned."""
import logging
import re
import time
from typing import TYPE_CHECKING, Any, Dict, List, Optional, Pattern, Union

from . import _ssh
from ._result import Result
from .errors import CommandTimeout

if TYPE_CHECKING:
    from ._client import Client

log = logging.getLogger("velzar")

# The pager prompts of common network gear: Cisco IOS/NX-OS/ASA " --More-- ",
# Huawei/HP "---- More ----", Juniper-style "<--- More --->", and "Press any
# key to continue" (ProCurve, Brocade).
DEFAULT_PAGER = r"--More--|<--- More --->|---- More ----|-- More --|Press any key to continue"

# ECMAScript's syntax characters: escaped, they stand for themselves.
_SYNTAX = set("^$\\.*+?()[]{}|/")

# Terminal escape sequences: CSI (colours, cursor moves, erase, bracketed
# paste toggles), OSC (window titles), character-set and single-letter ones.
_ESCAPES = re.compile(r"\x1b\[[0-?]*[ -/]*[@-~]|\x1b\][^\x07\x1b]*(?:\x07|\x1b\\)|\x1b[()][A-Za-z0-9]|\x1b[=>78DEHMNOZc]")
# What a pager leaves to erase its prompt after the key: IOS's backspaces,
# spaces and backspaces, or a carriage return and erase-line.
_PAGER_ERASE = r"(?:\x08+ *\x08*|\r?\x1b\[K|\r +\r|\r)?"
# What may follow a prompt: blanks, and escape sequences that colour it or
# turn bracketed paste on.
_TRAILER = r"(\s|\x1b\[[0-9;?]*[A-Za-z])*$"


def ecmascript_escape(text: str) -> str:
    """`text` as an ECMAScript pattern that matches it literally."""
    return "".join("\\" + c if c in _SYNTAX else c for c in text)


def learned_prompt_pattern(prompt: str) -> str:
    """The pattern a learned prompt is looked for with afterwards. The rule:

    - `stem(mode)#`-style prompts (`router#`, `router>`, `router(config)#`,
      `sw1(config-if)#`): the stem, then any "(...)" mode, then one of # > $ %,
      so that the same device's prompt in every mode matches;
    - `user@host:path$`-style prompts: `user@host:`, any path, then $ or #;
    - anything else: the text itself.

    All of them end with optional blanks (and colour or cursor escape
    sequences) at the very end of what has arrived.
    """
    text = prompt.strip()
    shell_style = re.match(r"^(\S+@[^:\s]+):.*[$#]$", text)
    if shell_style:
        return ecmascript_escape(shell_style.group(1)) + r":[^\r\n]*[$#]" + _TRAILER
    cli_style = re.match(r"^(.*?)(\([^()]*\))?[#>$%]$", text)
    if cli_style and cli_style.group(1):
        return ecmascript_escape(cli_style.group(1)) + r"(\([^()\r\n]*\))?[#>$%]" + _TRAILER
    return ecmascript_escape(text) + _TRAILER


def _rub_out(text: str) -> str:
    """Applies backspaces as a terminal does: each deletes the character before it, but never a line end. One pass,
    so that a device rubbing out a long line costs time in proportion to it, not to its square."""
    kept: List[List[Any]] = []  # [piece of text, how many of its characters still stand]
    for number, piece in enumerate(text.split("\x08")):
        if number:
            while kept and kept[-1][1] == 0:
                kept.pop()
            if kept and kept[-1][0][kept[-1][1] - 1] != "\n":
                kept[-1][1] -= 1
        if piece:
            kept.append([piece, len(piece)])
    return "".join(piece[:standing] for piece, standing in kept)


def clean(text: str, pager: Optional[Pattern[str]]) -> str:
    """What a terminal would show, as plain lines: pager prompts and their
    erasure removed, escape sequences removed, backspaces applied, line ends
    made "\\n"."""
    if pager is not None:
        text = pager.sub("", text)
    if "\x1b" in text:
        text = _ESCAPES.sub("", text)
    if "\x08" in text:
        text = _rub_out(text)
    text = text.replace("\r\n", "\n").replace("\n\r", "\n")
    if "\r" in text:
        # A carriage return inside a line starts it again: keep what was
        # written last, as the screen would.
        text = "\n".join(line.rsplit("\r", 1)[-1] if "\r" in line.rstrip("\r") else line.rstrip("\r")
                         for line in text.split("\n"))
    return text


class Shell:
    """An interactive shell (or subsystem) of a velzar.Client, read up to its prompt. Open it with
    `client.shell(...)`; a context manager."""

    banner: str
    prompt: str
    unsolicited: List[str]

    def __init__(self, client: "Client", channel: _ssh.Channel, *, prompt: Optional[str], newline: str,
                 pager: Union[bool, str], timeout: float) -> None:
        self._client = client
        self._channel = channel
        self._newline = newline
        self.timeout = timeout
        self.unsolicited = []
        self._patterns: Dict[str, _ssh.Pattern] = {}
        if pager is True:
            pager = DEFAULT_PAGER
        self._pager_source: Optional[str] = pager or None
        self._pager_ecma = self._compile(pager) if pager else None
        self._pager_python = re.compile("(?:%s)%s" % (pager, _PAGER_ERASE)) if pager else None
        if prompt is None:
            first = self._learn()
        elif prompt == "":
            # Nothing to wait for (a shell without a terminal prints no
            # prompt): each command then names its own.
            first = ""
        else:
            first = self.read_until(prompt, timeout=timeout)
        self._prompt_source = prompt or ""
        lines = clean(first, None).rsplit("\n", 1)
        self.prompt = lines[-1].strip()
        self.banner = lines[0] + "\n" if len(lines) > 1 else ""
        if prompt is None:
            self._prompt_source = learned_prompt_pattern(self.prompt)
        log.debug("%s shell prompt %r, looked for as %s", client.peer, self.prompt, self._prompt_source)

    # ---- Opening ----

    def _learn(self, quiet: float = 0.3) -> str:
        """What the device prints until its output has been quiet for `quiet` seconds."""
        deadline = time.monotonic() + self.timeout
        text = ""
        poked = False
        while True:
            chunk = self._call(self._channel.read, quiet)
            if chunk:
                text += chunk.decode("utf-8", "replace")
                continue
            if text.strip():
                return text
            if time.monotonic() >= deadline:
                raise CommandTimeout("%s printed no prompt within %g s; pass prompt= to say what to wait for"
                                     % (self._client.peer, self.timeout), limit="command", timeout=self.timeout,
                                     raw=text.encode(), host=self._client.host, port=self._client.port)
            if not poked:
                # Some devices print nothing until a line is entered.
                self.send(self._newline)
                poked = True

    def _compile(self, pattern: str) -> _ssh.Pattern:
        compiled = self._patterns.get(pattern)
        if compiled is None:
            compiled = self._patterns[pattern] = _ssh.Pattern(pattern)
        return compiled

    def _call(self, method: object, *args: object) -> bytes:
        try:
            return method(*args)  # type: ignore[operator,no-any-return]
        except _ssh.NativeError as error:
            raise self._client._map(error, None, total=self.timeout, idle=self.timeout) from None

    # ---- Reading and writing ----

    def send(self, text: str) -> None:
        """Writes `text` as it is."""
        try:
            self._channel.write(text.encode("utf-8"), self.timeout)
        except _ssh.NativeError as error:
            raise self._client._map(error, None, total=self.timeout) from None

    def send_line(self, text: str) -> None:
        """Writes `text` and the newline."""
        self.send(text + self._newline)

    def read(self, timeout: float = 0.0) -> str:
        """What has arrived, and what arrives within `timeout` seconds."""
        return self._call(self._channel.read, timeout).decode("utf-8", "replace")

    def read_until(self, pattern: str, *, timeout: Optional[float] = None) -> str:
        """Reads up to the end of the first match of `pattern` (ECMAScript) and returns that; what follows stays
        buffered for the next read."""
        limit = self.timeout if timeout is None else timeout
        try:
            raw = self._channel.read_until(self._compile(pattern), limit, limit)
        except _ssh.NativeError as error:
            raise self._client._map(error, "read_until %r" % pattern, total=limit, idle=limit) from None
        text: str = raw.decode("utf-8", "replace")
        return text

    def command(self, line: str, *, prompt: Optional[str] = None, timeout: Optional[float] = None) -> Result:
        """Sends `line`, reads until the prompt (answering pager prompts), and returns the cleaned output: the
        echo, escape sequences, pager prompts and the trailing prompt removed; `raw` keeps every byte. Output
        that arrived before the line was sent goes to `unsolicited`."""
        limit = self.timeout if timeout is None else timeout
        idle = self._client.read_timeout
        source = prompt if prompt is not None else self._prompt_source
        if not source:
            raise ValueError("this shell has no prompt to wait for: pass prompt= to command()")
        pattern = self._compile(source)
        start = time.monotonic()
        try:
            before, raw, pages = self._channel.command((line + self._newline).encode("utf-8"), pattern,
                                                       self._pager_ecma, b" ", limit, idle)
        except _ssh.NativeError as error:
            if error.stderr:  # what had arrived before the command was sent
                self.unsolicited.append(error.stderr.decode("utf-8", "replace"))
            raise self._client._map(error, line, total=limit, idle=idle) from None
        debug = log.isEnabledFor(logging.DEBUG)
        if before:
            self.unsolicited.append(before.decode("utf-8", "replace"))
            if debug:
                log.debug("%s unsolicited output before %r: %d bytes", self._client.peer, line, len(before))
        elapsed = time.monotonic() - start
        # No page answered: nothing of a pager to remove (its text may still
        # be in the output, as the device's own words).
        text = clean(raw.decode("utf-8", "replace"), self._pager_python if pages else None)
        body, _, last = text.rpartition("\n")
        if not _:
            body, last = "", text
        self.prompt = last.strip()
        first, newline, rest = body.partition("\n")
        if first.strip() == line.strip() or (line.strip() and first.rstrip().endswith(line.strip())):
            body = rest if newline else ""
        output = body + "\n" if body and not body.endswith("\n") else body
        if debug:
            log.debug("%r on %s shell: %.3f s, %d pages, prompt %r", line, self._client.peer, elapsed, pages,
                      self.prompt)
        return Result(line, raw, b"", None, None, elapsed, "prompt", output=output)

    # ---- Lifetime ----

    def close(self) -> None:
        """Closes the channel; the connection stays."""
        self._channel.close()

    def __enter__(self) -> "Shell":
        return self

    def __exit__(self, *exc: object) -> None:
        self.close()

    def __repr__(self) -> str:
        return "<velzar.Shell on %s, prompt %r>" % (self._client.peer, self.prompt)


__all__ = ["Shell", "DEFAULT_PAGER", "learned_prompt_pattern", "clean"]

