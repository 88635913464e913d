"""Fuzzer of the TL1 frame parser (velzar.tl1.parse_frames): any text parses, frames round-trip, a stream split anywhere parses the same."""
import os
import sys

from hypothesis import given
from hypothesis import strategies as st

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import fuzzlib  # noqa: E402

from velzar import tl1  # noqa: E402

SEEDS = fuzzlib.corpus("tl1")
KINDS = ("response", "autonomous", "acknowledgment")


def fields(frame):
    return (frame.kind, frame.tag, frame.status, frame.terminator, frame.lines, frame.raw, frame.sid, frame.date,
            frame.time, frame.verb, frame.alarm)


# ---- A model of the streams elements send ----

token = st.text(alphabet="ABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789-_", min_size=1, max_size=10)
ctag = st.text(alphabet="abcXYZ0123456789", min_size=1, max_size=6)
two = st.integers(0, 99).map(lambda n: "%02d" % n)
blank = st.sampled_from(["", " ", "\t", "   "])
eol = st.sampled_from(["\r\n", "\n"])
# What a quoted body line holds: anything but line ends (quotes are escaped).
content = st.text(st.characters(blacklist_categories=("Cs",), blacklist_characters="\r\n"), max_size=30)


@st.composite
def body_line(draw):
    """(the line as sent, the line parse_frames gives back)."""
    if draw(st.booleans()):
        text = draw(content)
        return '"%s"' % text.replace('"', '\\"'), text
    comment = "/* %s */" % draw(st.text(alphabet="abc XYZ019:,=-", max_size=20))
    return comment, comment.strip()


@st.composite
def frame(draw):
    """(the text of one frame or acknowledgment, what parse_frames gives for it)."""
    kind = draw(st.sampled_from(KINDS))
    nl = draw(eol)
    if kind == "acknowledgment":
        code, tag = draw(st.sampled_from(["IP", "PF", "OK", "NA", "NG", "RL"])), draw(ctag)
        return "%s %s%s%s" % (code, tag, draw(blank), nl), (kind, tag, code, ";", [], None, "", "", "", "", "")
    sid = draw(token)
    date = "%s-%s-%s" % (draw(two), draw(two), draw(two))
    clock = "%s:%s:%s" % (draw(two), draw(two), draw(two))
    header = "%s\n%s%s %s %s%s" % (draw(eol), draw(blank), sid, date, clock, nl)
    lines = draw(st.lists(body_line(), max_size=4))
    body = "".join("   %s%s" % (sent, draw(eol)) for sent, _ in lines)
    terminator = draw(st.sampled_from(";>"))
    if kind == "response":
        tag, status = draw(ctag), draw(st.sampled_from(["COMPLD", "DENY", "PRTL", "DELAY", "RTRV"]))
        first = "M  %s %s%s" % (tag, status, nl)
        verb = alarm = ""
    else:
        alarm = draw(st.sampled_from(["*C", "**", "*", "A"]))
        tag = draw(st.integers(0, 99999).map(str))
        verb = draw(st.sampled_from(["REPT ALM EQPT", "REPT EVT", "REPT DBCHG"]))
        first = "%s %s %s%s" % (alarm if len(alarm) == 2 else alarm + " ", tag, verb, nl)
        status = ""
    text = header + first + body + terminator
    raw = text.lstrip(" \t\r\n<")
    return text, (kind, tag, status, terminator, [got for _, got in lines], raw, sid, date, clock, verb, alarm)


# Between frames: prompts, blank lines, an echoed command or a banner line.
noise = st.sampled_from(["", "\r\n<", "<", "\r\n", "RTRV-HDR:::5;\r\n", "TL1 ENGINE READY\r\n", "\r\n\n<"])


@st.composite
def stream(draw):
    """(a stream of frames with noise between them, the frames' fields)."""
    parts, expected = [], []
    for text, fields_ in draw(st.lists(frame(), max_size=5)):
        parts.append(draw(noise))
        parts.append(text)
        expected.append(fields_)
    parts.append(draw(noise))
    return "".join(parts), expected


def mutated_seed():
    """A seed stream with a piece of text put in, or cut out."""
    return st.tuples(st.sampled_from(SEEDS), st.integers(0, 10 ** 6), st.integers(0, 40),
                     st.text(max_size=12)).map(
        lambda t: t[0][:t[1] % (len(t[0]) + 1)] + t[3] + t[0][t[1] % (len(t[0]) + 1) + t[2]:])


any_text = st.one_of(st.text(max_size=300), mutated_seed(), stream().map(lambda s: s[0]))


# ---- Properties ----

@given(any_text)
def any_text_parses(text):
    """Any text: complete frames and the rest, which is the end of the text; frames appear in it in order."""
    fuzzlib.count("any_text_parses")
    frames, rest = tl1.parse_frames(text)
    assert isinstance(rest, str) and text.endswith(rest)
    position = 0
    for f in frames:
        assert f.kind in KINDS and f.tag and not any(c.isspace() for c in f.tag), fields(f)
        assert f.terminator in (";", ">")
        at = text.find(f.raw, position)
        assert at >= 0, (f.raw, text)
        position = at + len(f.raw)
    assert position <= len(text) - len(rest)


@given(stream())
def frames_round_trip(generated):
    """Frames written as elements write them parse back to what was written."""
    fuzzlib.count("frames_round_trip")
    text, expected = generated
    frames, rest = tl1.parse_frames(text)
    got = [fields(f) for f in frames]
    # An acknowledgment has no raw text to compare beyond its own line.
    got = [g if g[0] != "acknowledgment" else g[:5] + (None,) + g[6:] for g in got]
    assert got == expected, (text, got, expected)
    assert rest == ""


@given(any_text, st.lists(st.integers(0, 10 ** 6), max_size=6))
def split_anywhere(text, cut_points):
    """A stream read in pieces (the parser called on what is pending after each) gives the frames and the rest
    that parsing it whole gives."""
    fuzzlib.count("split_anywhere")
    cuts = sorted(c % (len(text) + 1) for c in cut_points) + [len(text)]
    pending, frames, start = "", [], 0
    for cut in cuts:
        pending += text[start:cut]
        start = cut
        more, pending = tl1.parse_frames(pending)
        frames.extend(more)
    whole, rest = tl1.parse_frames(text)
    assert [fields(f) for f in frames] == [fields(f) for f in whole], (text, cuts)
    assert pending == rest, (text, cuts)


if __name__ == "__main__":
    sys.exit(fuzzlib.main("tl1", [any_text_parses, frames_round_trip, split_anywhere]))
