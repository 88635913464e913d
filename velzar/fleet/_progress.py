"""The fleet's progress bar (tqdm on stderr): devices done, how many failed, and the rate."""
import sys
from typing import Any, Optional


class Progress:
    """A bar when `enabled` is true; None means: only when stderr is a terminal."""

    def __init__(self, total: int, enabled: Optional[bool], stream: Any = None) -> None:
        self.done = 0
        self.failed = 0
        self._bar: Any = None
        stream = sys.stderr if stream is None else stream
        if enabled is None:
            isatty = getattr(stream, "isatty", None)
            enabled = bool(isatty and isatty())
        if not enabled:
            return
        # Imported here: a fleet without a bar (tests, pipes, cron) never needs tqdm.
        from tqdm import tqdm  # type: ignore[import-untyped, unused-ignore]

        self._bar = tqdm(total=total, unit="dev", desc="velzar", file=stream, dynamic_ncols=True, leave=True,
                         smoothing=0.1)
        self._bar.set_postfix_str("ok 0, failed 0", refresh=False)

    def update(self, ok: bool) -> None:
        self.done += 1
        if not ok:
            self.failed += 1
        if self._bar is not None:
            self._bar.set_postfix_str("ok %d, failed %d" % (self.done - self.failed, self.failed), refresh=False)
            self._bar.update(1)

    def close(self) -> None:
        if self._bar is not None:
            self._bar.close()
            self._bar = None
