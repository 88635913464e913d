"""velzar.Shell against the simulated router and OpenSSH with bash: prompts, modes, echo, pager, escapes,
unsolicited lines, read_until, a subsystem, a dropped connection, and every timeout with its partial output."""
import json
import time

import pytest

import velzar
from velzar._shell import clean, learned_prompt_pattern, DEFAULT_PAGER
from velzar import _ssh
from conftest import launch, needs_ssh_server, numbered_lines

import re


def connect(server, **kwargs):
    kwargs.setdefault("username", "admin")
    kwargs.setdefault("password", "secret")
    return velzar.Client("127.0.0.1", server.port, verify_host_key=False, command_timeout=20, **kwargs).connect()


@pytest.fixture(scope="module")
def motd_router():
    with launch.SimServer("devices.py", ["--device", "router", "--motd"]) as server:
        yield server


@pytest.mark.parametrize("learned, others", [
    ("router#", ["router>", "router(config)#", "router(config-if)#", "router(config-subif)# "]),
    ("sw-1>", ["sw-1#", "sw-1(config)#"]),
    ("admin@box:~$", ["admin@box:/etc$", "admin@box:~# "]),
    ("[root@host tmp]#", ["[root@host tmp]# "]),
])
def test_learned_prompt_matches_the_device_in_every_mode(learned, others):
    pattern = _ssh.Pattern(learned_prompt_pattern(learned))
    for prompt in [learned] + others:
        assert pattern.search(("output line\r\n" + prompt).encode()), prompt
    assert not pattern.search(("output line\r\n" + learned + " more output").encode())
    assert not pattern.search(b"other-device#")


def test_cleaning():
    pager = re.compile("(?:%s)(?:\x08+ *\x08*|\r?\x1b\\[K|\r +\r|\r)?" % DEFAULT_PAGER)
    cases = [
        ("line 1\r\n --More-- \x08\x08\x08\x08\x08\x08\x08\x08\x08\x08          \x08\x08\x08\x08\x08\x08\x08\x08\x08\x08line 2\r\n",
         "line 1\nline 2\n"),
        ("\x1b[?2004h\x1b[1;32mrouter#\x1b[0m", "router#"),
        ("\x1b]0;title\x07text\x1b[K\r\n", "text\n"),
        ("abc\x08\x08xy\r\n", "axy\n"),
        ("progress 10%\rprogress 100%\r\n", "progress 100%\n"),
    ]
    for raw, text in cases:
        assert clean(raw, pager) == text, repr(raw)


def test_banner_learned_prompt_modes_and_echo(motd_router):
    with connect(motd_router) as client, client.shell() as sh:
        assert "VELZAR SIMULATED ROUTER" in sh.banner
        assert sh.prompt == "router#"
        result = sh.command("show clock")
        assert result.output == "*12:00:00.000 UTC Fri Dec 11 2026\n"
        assert result.raw.startswith(b"show clock\r\n") and result.raw.endswith(b"router#")
        assert (result.ended_by, result.exit_status, result.command) == ("prompt", None, "show clock")
        steps = [("configure terminal", "router(config)#"), ("interface gi0/1", "router(config-if)#"),
                 ("description uplink", "router(config-if)#"), ("end", "router#")]
        for line, prompt in steps:
            sh.command(line)
            assert sh.prompt == prompt, line
        assert " description uplink" in sh.command("show running-config").output


def test_given_prompt_and_a_prompt_for_one_command(router):
    with connect(router) as client, client.shell(prompt=r"router#\s*$", pager=False) as sh:
        assert sh.banner == "" and sh.prompt == "router#"
        sh.command("terminal length 0")
        assert sh.command("configure terminal", prompt=r"\(config\)#").output.startswith("Enter configuration")
        sh.command("end", prompt="router#")


def test_pager_answered_and_removed_even_when_split_across_reads(router):
    with connect(router) as client, client.shell() as sh:
        sh.command("terminal length 24")
        paged = sh.command("show bigout 640000")
        lines = paged.output.splitlines()
        assert len(lines) == 10000
        assert lines[0].startswith("0000001 ") and lines[-1].startswith("0010000 ")
        assert all(len(line) == 62 for line in lines)  # nothing of the pager left inside a line
        assert paged.raw.count(b" --More-- ") == 10000 // 23
        sh.command("terminal length 0")
        assert sh.command("show bigout 640000").output == paged.output
    with connect(router) as client, client.shell(pager=False) as sh:
        with pytest.raises(velzar.CommandTimeout) as caught:
            sh.command("show bigout 64000", timeout=1)
        assert caught.value.raw.rstrip().endswith(b"--More--")


def test_escape_sequences_stripped_raw_kept():
    with launch.SimServer("devices.py", ["--device", "router", "--variant", "ansi"]) as router:
        with connect(router) as client, client.shell() as sh:
            assert sh.prompt == "router#"
            result = sh.command("show ip interface brief")
            assert "\x1b" not in result.output and b"\x1b[" in result.raw
            assert "GigabitEthernet0/1     unassigned" in result.output


def test_unsolicited_lines_never_land_in_a_command(router):
    with connect(router) as client, client.shell() as sh:
        sh.command("send log %LINK-3-UPDOWN: Interface GigabitEthernet0/1, changed state to up")
        time.sleep(0.3)  # the device logs 50 ms after its prompt
        assert sh.command("show clock").output == "*12:00:00.000 UTC Fri Dec 11 2026\n"
        assert any("%LINK-3-UPDOWN" in line for line in sh.unsolicited)


def test_read_until_keeps_the_rest_and_read_takes_what_arrived(router):
    with connect(router) as client, client.shell(pager=False) as sh:
        sh.send_line("show version")
        head = sh.read_until("ROM:")
        assert head.startswith("show version\r\n") and head.endswith("ROM:")
        rest = sh.read_until(r"router#")
        assert rest.startswith(" System Bootstrap")
        sh.send_line("show clock")
        time.sleep(0.3)
        assert sh.read().endswith("router#")
        assert sh.read() == ""


def test_subsystem_and_refusal():
    with launch.SimServer("devices.py", ["--device", "tl1"]) as element:
        with velzar.Client("127.0.0.1", element.port, verify_host_key=False) as client:
            with client.shell(subsystem="tl1", prompt="<", pty=False) as sh:
                assert sh.prompt == "<"
            with pytest.raises(velzar.ChannelError):
                client.shell(subsystem="netconf", prompt="<")
            assert client.connected


def test_dropped_connection_mid_command_and_every_timeout(router):
    with connect(router) as client:
        with client.shell() as sh:
            sh.command("terminal length 0")
            with pytest.raises(velzar.CommandTimeout) as caught:
                sh.command("drip 50 200", timeout=0.7)
            assert caught.value.limit == "command" and caught.value.output.startswith("drip 50 200\r\ntick 1")
            with pytest.raises(velzar.CommandTimeout) as caught:
                sh.read_until("never", timeout=0.3)
            assert caught.value.limit in ("command", "read")
        with client.shell() as sh:
            with pytest.raises(velzar.DisconnectedError) as caught:
                sh.command("crash-mid 100000")
            # Everything the device sent before it dropped the connection is
            # handed over, not thrown away with the error.
            assert caught.value.raw == b"crash-mid 100000\r\n" + numbered_lines(100000)
        assert not client.connected
        client.connect()
        with client.shell() as sh:
            assert sh.command("show clock").output.startswith("*12:00")


def test_exec_refused_ios_style_is_why_shells_exist():
    with launch.SimServer("devices.py", ["--device", "router", "--variant", "ios-exec"]) as ios:
        with connect(ios) as client:
            client.run("show clock")
            with pytest.raises(velzar.DisconnectedError):
                client.run("show clock")  # the device drops the connection as this channel closes
                client.run("show clock")
        with connect(ios) as client, client.shell() as sh:
            for _ in range(5):
                assert sh.command("show clock").output.startswith("*12:00")


@needs_ssh_server()
def test_bash_over_openssh(account):
    user, password = account
    with launch.start_sshd() as sshd:
        with velzar.Client("127.0.0.1", sshd.port, username=user, password=password, verify_host_key=False) as c:
            with c.shell(prompt=r"[$#] $") as sh:
                sh.command("PS1='velzar@test:\\w\\$ '", prompt=r"velzar@test:[^\r\n]*\$ $")
                assert sh.command("echo hello", prompt=r"velzar@test:[^\r\n]*\$ $").output == "hello\n"
                assert sh.prompt == "velzar@test:~$"
            with c.shell(prompt="", pty=False) as sh:  # no terminal, no prompt to wait for
                sh.send_line("echo without a terminal")
                assert sh.read_until("terminal\n") == "without a terminal\n"
                with pytest.raises(ValueError):
                    sh.command("echo no prompt to wait for")
