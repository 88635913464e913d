"""The hostile device's long variants: limits of 10 and 20 s, and every scenario 200 times with descriptors, RSS and threads flat."""
import pytest

from conftest import long_variant, run_child
from hostile_cases import CASES, LONG_CASES, REPETITIONS, RSS_GROWTH_KIB, case_id, repeat_settings, run_once

pytestmark = long_variant

REPEATED = [c for c in CASES + LONG_CASES if repeat_settings(c[1], c[2]) is not None]


@pytest.mark.parametrize("scenario,face,expect", LONG_CASES, ids=[case_id(c) for c in LONG_CASES])
def test_scenario(hostile, scenario, face, expect):
    run_once(hostile, scenario, face, expect)


@pytest.mark.parametrize("scenario,face,expect", REPEATED, ids=[case_id(c) for c in REPEATED])
def test_repeated_without_leaks(hostile, scenario, face, expect):
    workers, connect, command = repeat_settings(face, expect)
    status, report, stderr = run_child("hostile_child.py", "repeat", face, hostile.ports[scenario], REPETITIONS,
                                       workers, connect, command, timeout=600)
    assert status == 0, "the child died (status %d): %s" % (status, stderr[-2000:])
    assert report is not None, stderr[-2000:]
    # Every attempt ended the same way (the warm-up's too).
    assert list(report["outcomes"]) == [expect["error"] or "ok"], report
    assert report["fds_after"] == report["fds_before"], report
    assert report["rss_after_kib"] - report["rss_before_kib"] < RSS_GROWTH_KIB, report
    assert report["threads_after"] == 1, report
