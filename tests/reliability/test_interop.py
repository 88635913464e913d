"""Interoperability: velzar.Client and PyVelzarClient against OpenSSH, dropbear, tinysshd, Twisted Conch, paramiko and asyncssh, with every login method each offers."""
import os
import pwd
import re

import pytest

import velzar
from conftest import launch, support
from velzar._velzar_wrapper import PyVelzarClient

INTEROP_USER, INTEROP_PASSWORD = "velzar", "interop-pw"
METHODS = ("password", "keyboard-interactive", "publickey", "agent")

# What a server cannot do is a skip that says so, never a silent pass.
NOT_OFFERED = {
    ("dropbear", "keyboard-interactive"): "dropbear has no keyboard-interactive authentication",
    ("tinysshd", "password"): "tinysshd offers publickey only",
    ("tinysshd", "keyboard-interactive"): "tinysshd offers publickey only",
    ("conch", "keyboard-interactive"): "Twisted Conch's server has no keyboard-interactive authentication",
}
SERVERS = ("openssh", "dropbear", "tinysshd", "conch", "paramiko", "asyncssh")


def interop_python():
    chosen = os.environ.get("VELZAR_INTEROP_PYTHON")
    if chosen:
        return chosen
    return os.path.join(launch.REPO, "build", "venv", "interop", "bin", "python")


def unavailable(server):
    """Why `server` cannot run here, or None."""
    if server in ("openssh", "dropbear"):
        why = launch.server_unavailable("sshd" if server == "openssh" else "dropbear")
        if why is None and not support.TEST_PASSWORD:
            why = "no password for the test account in this run (VELZAR_TEST_PASSWORD_FILE)"
        return why
    if server == "tinysshd":
        if os.geteuid() != 0:
            return "tinysshd needs root"
        if not os.access("/usr/sbin/tinysshd", os.X_OK):
            return "tinysshd is not installed (Debian package tinysshd, scripts/setup.sh)"
        if "chacha20-poly1305@openssh.com" not in velzar.supported_algorithms()["cipher"]:
            return ("this libssh2 lacks chacha20-poly1305@openssh.com, the only cipher tinysshd speaks "
                    "(test_tinysshd_without_a_common_cipher_fails_clearly checks the failure)")
        try:
            pwd.getpwnam(support.TEST_USER)
        except KeyError:
            return "the test account %s does not exist (scripts/create-test-account.sh)" % support.TEST_USER
        return None
    if server == "conch" and not os.path.exists(interop_python()):
        return "no Twisted venv (scripts/venvs.sh interop)"
    return None


@pytest.fixture(scope="module")
def keys(tmp_path_factory):
    folder = str(tmp_path_factory.mktemp("interop-keys"))
    key = launch.generate_key(folder, "ed25519")
    return key, launch.authorized_keys(os.path.join(folder, "authorized_keys"), key)


def start(server, method, authorized_keys):
    """The server, offering only `method` where it can be told to (so that the login can only take that way)."""
    ssh_method = {"keyboard-interactive": "kbdint", "agent": "publickey"}.get(method, method)
    if server in ("openssh", "dropbear"):
        return launch.SshServer("sshd" if server == "openssh" else "dropbear", auth=(ssh_method,),
                                authorized_keys=authorized_keys)
    if server == "tinysshd":
        return launch.SimServer("interop_tinyssh.py", ["--user", support.TEST_USER, "--authorized-keys",
                                                       authorized_keys, "--log-file", "{workdir}/log"],
                                events=False, python="/usr/bin/python3")
    return launch.SimServer("interop.py", ["--server", server, "--auth", ssh_method,
                                           "--authorized-keys", authorized_keys],
                            python=interop_python() if server == "conch" else None)


def user_and_password(server):
    if server in ("openssh", "dropbear", "tinysshd"):
        return support.TEST_USER, support.TEST_PASSWORD
    return INTEROP_USER, INTEROP_PASSWORD


def shell_round_trip(client):
    # bash on the real servers, the libraries' own line shell elsewhere: the same prompt for both.
    with client.shell(prompt=r"[$#] $") as shell:
        shell.command("PS1='interop$ '", prompt=r"interop\$ $")
        output = shell.command("echo shell says hi", prompt=r"interop\$ $").output
    return output


@pytest.mark.parametrize("method", METHODS)
@pytest.mark.parametrize("server", SERVERS)
def test_client(server, method, keys):
    if (server, method) in NOT_OFFERED:
        pytest.skip(NOT_OFFERED[server, method])
    why = unavailable(server)
    if why:
        pytest.skip(why)
    key, authorized = keys
    user, password = user_and_password(server)
    credentials = {"password": dict(password=password), "keyboard-interactive": dict(password=password),
                   "publickey": dict(private_key=key)}
    with start(server, method, authorized) as device:
        agent = launch.SshAgent([key]) if method == "agent" else None
        try:
            given = credentials.get(method, {})
            if agent is not None:
                given = dict(agent=agent.socket)
            client = velzar.Client("127.0.0.1", device.port, username=user, verify_host_key=False,
                                   connect_timeout=10, command_timeout=10, **given)
            with client:
                result = client.run("echo interop")
                assert (result.output, result.exit_status) == ("interop\n", 0)
                assert shell_round_trip(client) == "shell says hi\n"
            assert not client.connected
        finally:
            if agent is not None:
                agent.stop()
        # The server saw the method asked for (OpenSSH logs it; the library servers record it).
        if server == "openssh":
            wanted = {"password": "password", "keyboard-interactive": "keyboard-interactive"}.get(method, "publickey")
            assert (user, wanted) in device.userauth_requests()
        elif server in ("paramiko", "asyncssh"):
            wanted = {"agent": "publickey"}.get(method, method)
            assert [e["method"] for e in device.events("auth", ok=True)][-1:] == [wanted]


@pytest.mark.parametrize("server", SERVERS)
def test_documented_client(server, keys):
    # PyVelzarClient logs in with a password only: connect, a command, a shell's first output, disconnect.
    if server == "tinysshd":
        pytest.skip(NOT_OFFERED["tinysshd", "password"])
    why = unavailable(server)
    if why:
        pytest.skip(why)
    user, password = user_and_password(server)
    with start(server, "password", keys[1]) as device, support.QuietStdout():
        client = PyVelzarClient("127.0.0.1", user, password, "", True, device.port, 10000, 5000)
        assert client.connect() is True
        assert client.send("echo interop") == "interop\n"
        assert re.search(r"[$#] $", client.get_initial_output(1500))
        client.disconnect()
        assert client.is_connected is False


def test_tinysshd_without_a_common_cipher_fails_clearly(keys):
    # tinysshd speaks chacha20-poly1305 only: a libssh2 without it must fail the key exchange at once and clearly.
    if os.geteuid() != 0 or not os.access("/usr/sbin/tinysshd", os.X_OK):
        pytest.skip("tinysshd is not installed or this is not root")
    if "chacha20-poly1305@openssh.com" in velzar.supported_algorithms()["cipher"]:
        pytest.skip("this libssh2 has chacha20-poly1305@openssh.com: test_client covers tinysshd")
    with start("tinysshd", "publickey", keys[1]) as device:
        with pytest.raises(velzar.ConnectError, match=r"^the SSH key exchange with 127\.0\.0\.1:\d+ failed: "):
            velzar.Client("127.0.0.1", device.port, username=support.TEST_USER, private_key=keys[0],
                          verify_host_key=False, connect_timeout=5).connect()
        with support.QuietStdout(), pytest.raises(RuntimeError, match=r"^SSH handshake failed: "):
            PyVelzarClient("127.0.0.1", support.TEST_USER, "", "", False, device.port).connect()
