"""velzar.tl1 against the simulated TL1 element: login, CTAG matching, multi-frame and in-progress responses,
autonomous messages kept out of every response, ATAG gaps, timeouts, and the frame parser itself."""
import logging

import pytest

import velzar
from velzar import tl1
from conftest import launch

USER, PASSWORD = "ADMIN", "ADMIN1!"


@pytest.fixture(scope="module")
def element():
    with launch.SimServer("devices.py", ["--device", "tl1", "--tl1-slow-ms", "300"]) as server:
        yield server


@pytest.fixture
def session(element):
    with velzar.Client("127.0.0.1", element.port, verify_host_key=False) as client:
        with tl1.Session(client, timeout=5) as opened:
            opened.login(USER, PASSWORD)
            yield opened


@pytest.mark.parametrize("subsystem", [None, "tl1"])
def test_login_denied_then_accepted_password_never_logged(element, subsystem, caplog):
    with velzar.Client("127.0.0.1", element.port, verify_host_key=False) as client:
        with caplog.at_level(logging.DEBUG, logger="velzar"), tl1.Session(client, subsystem=subsystem) as s:
            before = s.command("RTRV-HDR:::;")
            assert (before.status, before.error_code, before.ok) == ("DENY", "PLNA", False)
            with pytest.raises(tl1.Denied) as caught:
                s.login(USER, "not-it")
            assert caught.value.error_code == "PIUI" and isinstance(caught.value, velzar.Error)
            assert s.login(USER, PASSWORD).ok
            assert s.command("RTRV-HDR:::;").status == "COMPLD"
    text = "\n".join(r.getMessage() for r in caplog.records)
    assert "ACT-USER" in text and PASSWORD not in text and "not-it" not in text


def test_ctags_filled_matched_and_kept(session):
    first = session.command("RTRV-HDR:::;")
    second = session.command("RTRV-HDR:::;")
    assert first.ctag != second.ctag and first.ctag.isdigit()
    assert session.command("RTRV-HDR:::abc7;").ctag == "abc7"


def test_three_frames_with_two_autonomous_messages_inside(session):
    session.command("INJ-ALM-MID:::;")
    response = session.command("RTRV-ALM-ALL:::;")
    assert response.status == "COMPLD" and len(response.lines) == 30
    assert response.lines[0] == 'FAC-1-1:MJ,LOS,SA,12-11,11-58-07,NEND,RCV:"Loss of signal"'
    assert response.raw.count("COMPLD") == 3 and "REPT" not in response.raw
    messages = [session.autonomous.get_nowait() for _ in range(2)]
    assert [m.verb.split()[:2] for m in messages] == [["REPT", "ALM"]] * 2
    assert all(m.alarm in ("*C", "**", "*", "A") and m.atag.isdigit() for m in messages)
    assert int(messages[1].atag) == int(messages[0].atag) + 1


def test_in_progress_then_completed(session):
    response = session.command("RTRV-PM-ALL:::;")
    assert response.acknowledgments == ["IP"] and response.status == "COMPLD" and len(response.lines) == 12


def test_denials_with_their_codes(session):
    cases = [("FOO-BAR:::;", "IICM"), ("RTRV-ALM-ALL::FAC-9-9:;", "IIAC"), ("INIT-SYS::::x;", "IDNV"),
             ("RTRV-HDR:OTHER-NE::;", "IITA")]
    for command, code in cases:
        response = session.command(command)
        assert (response.status, response.error_code) == ("DENY", code), command
    with pytest.raises(tl1.Denied) as caught:
        session.command("FOO-BAR:::;", check=True)
    assert caught.value.response.error_code == "IICM"


def test_autonomous_between_commands_callback_and_gaps(element):
    seen = []
    with velzar.Client("127.0.0.1", element.port, verify_host_key=False) as client:
        with tl1.Session(client, on_autonomous=seen.append) as s:
            s.login(USER, PASSWORD)
            s.command("INJ-ALM:::;")
            first = s.poll(0.5)
            s.command("INJ-ATAG-GAP:::::3;")
            s.command("INJ-ALM:::;")
            second = s.poll(0.5)
    assert len(first) == 1 and len(second) == 1 and seen == first + second
    assert int(second[0].atag) - int(first[0].atag) == 4
    assert s.lost_autonomous == 3


def test_timeout_names_the_ctag(session):
    with pytest.raises(velzar.CommandTimeout) as caught:
        session.command("RTRV-PM-ALL:::;", timeout=0.1)
    assert "CTAG" in str(caught.value)
    # A late response to an abandoned command does not confuse the next one.
    assert session.command("RTRV-HDR:::;").status == "COMPLD"


def test_parser_on_split_and_odd_input():
    stream = ('\r\n\n   NE1 26-12-11 12:00:00\r\nM  5 COMPLD\r\n   "A:B,\\"x;y>z\\""\r\n>\r\n'
              '\r\n\n   NE1 26-12-11 12:00:01\r\n** 9 REPT EVT EQPT\r\n   "EQPT-1:FANFAIL"\r\n;'
              'IP 6\r\n<garbage line\r\n'
              '\r\n\n   NE1 26-12-11 12:00:02\r\nM  5 COMPLD\r\n   "C"\r\n;\r\n<')
    for cut in range(len(stream)):
        frames, rest = tl1.parse_frames(stream[:cut])
        more, left = tl1.parse_frames(rest + stream[cut:])
        kinds = [(f.kind, f.tag, f.terminator) for f in frames + more]
        assert kinds == [("response", "5", ">"), ("autonomous", "9", ";"), ("acknowledgment", "6", ";"),
                         ("response", "5", ";")], cut
        assert left == ""
    frames, _ = tl1.parse_frames(stream)
    assert frames[0].lines == ['A:B,"x;y>z"'] and frames[1].alarm == "**" and frames[1].verb == "REPT EVT EQPT"
