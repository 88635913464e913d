"""A hostile device misbehaving at each phase of a session: both clients fail clearly and in time, without crashing, and connect again."""
import random
import re

import pytest

from hostile_cases import CASES, case_id, run_once


@pytest.mark.parametrize("scenario,face,expect", CASES, ids=[case_id(c) for c in CASES])
def test_scenario(hostile, scenario, face, expect):
    run_once(hostile, scenario, face, expect)


def test_shell_cleaning_rubs_out_as_a_terminal_does():
    # The cleaning must give what applying the rub-outs one pair at a time
    # gives (a backspace deletes the character before it, never a line end),
    # for mixes of text, line ends and backspace runs.
    from velzar._shell import clean

    def one_pair_at_a_time(text):
        pair = re.compile(r"[^\x08\n]\x08")
        previous = None
        while previous != text:
            previous, text = text, pair.sub("", text)
        return text.replace("\x08", "")

    rng = random.Random(5)
    for _ in range(2000):
        text = "".join(rng.choice(["a", "b", "\x08", "\x08\x08\x08", "\n", "x" * rng.randrange(5), " "])
                       for _ in range(rng.randrange(30)))
        assert clean(text, None) == one_pair_at_a_time(text), repr(text)
