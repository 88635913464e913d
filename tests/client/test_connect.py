"""velzar.Client: addresses, lifetime, the truth of `connected`, lost connections, connect errors."""
import socket
import threading
import time

import pytest

import velzar
from conftest import launch, numbered_lines


def router_client(port, host="127.0.0.1", **kwargs):
    kwargs.setdefault("username", "admin")
    kwargs.setdefault("password", "secret")
    kwargs.setdefault("verify_host_key", False)
    return velzar.Client(host, port, **kwargs)


@pytest.fixture(scope="module")
def router6():
    """The router on ::1, when the machine has IPv6 on loopback."""
    try:
        probe = socket.socket(socket.AF_INET6)
        probe.bind(("::1", 0))
        probe.close()
    except OSError:
        pytest.skip("no IPv6 on loopback here")
    with launch.SimServer("devices.py", ["--device", "router", "--host", "::1"]) as server:
        yield server


def test_addresses_literal_name_and_ipv6(router, router6):
    for host, port in (("127.0.0.1", router.port), ("localhost", router.port), ("::1", router6.port)):
        with router_client(port, host) as client:
            assert client.connected is True
            assert client.run("echo hello").output == "hello\n"
        assert client.connected is False
    assert router_client(router6.port, "::1").peer == "[::1]:%d" % router6.port


def test_lifetime(router):
    client = router_client(router.port)
    assert "secret" not in repr(client)
    assert client.connect() is client
    assert client.connect() is client  # already connected: nothing happens
    client.close()
    client.close()  # idempotent
    assert not client.connected
    client.connect()  # really connects again
    assert client.run("echo again").output == "again\n"
    client.close()
    with pytest.raises(velzar.DisconnectedError, match="call connect"):
        client.run("echo x")


def test_tl1_element_without_login(tl1):
    with velzar.Client("127.0.0.1", tl1.port, verify_host_key=False) as element:
        assert element.connected
        assert tl1.events("auth") == []  # not even the "none" request: no user at all


def test_dropped_connection_raises_with_partial_output_and_frees_everything(router):
    client = router_client(router.port)
    client.connect()
    with pytest.raises(velzar.DisconnectedError) as caught:
        client.run("crash-mid 200000")
    assert isinstance(caught.value, velzar.Error)
    # Everything the device sent before it dropped the connection is handed
    # over, not thrown away with the error.
    assert caught.value.raw == numbered_lines(200000)
    assert client.connected is False
    client.connect()  # a new connection, not the dead one
    assert client.run("echo back").output == "back\n"
    client.close()


def test_connected_sees_a_connection_closed_while_idle():
    with launch.SimServer("devices.py", ["--device", "router"]) as device:
        client = router_client(device.port)
        client.connect()
        assert client.connected
        device.stop()  # the device goes away while nothing runs
        deadline = time.monotonic() + 5
        while client.connected and time.monotonic() < deadline:
            time.sleep(0.05)
        assert client.connected is False
        with pytest.raises(velzar.DisconnectedError):
            client.run("echo x")


@pytest.mark.parametrize("case", ["refused", "unresolvable", "silent"])
def test_connect_errors(case):
    if case == "refused":
        with socket.socket() as probe:
            probe.bind(("127.0.0.1", 0))
            port = probe.getsockname()[1]
        with pytest.raises(velzar.ConnectError, match=r"cannot connect to 127\.0\.0\.1:%d: Connection refused"
                           % port):
            velzar.Client("127.0.0.1", port).connect()
    elif case == "unresolvable":
        with pytest.raises(velzar.ConnectError, match="cannot resolve no-such-host.invalid"):
            velzar.Client("no-such-host.invalid", 22).connect()
    else:
        listener = socket.socket()
        listener.bind(("127.0.0.1", 0))
        listener.listen(1)  # the kernel accepts; nobody ever speaks
        try:
            start = time.monotonic()
            with pytest.raises(velzar.ConnectTimeout) as caught:
                velzar.Client("127.0.0.1", listener.getsockname()[1], connect_timeout=0.5).connect()
            elapsed = time.monotonic() - start
        finally:
            listener.close()
        assert isinstance(caught.value, TimeoutError)
        assert 0.5 <= elapsed < 3, elapsed
        assert "connect_timeout" in str(caught.value)


def test_argument_errors():
    cases = [
        (dict(host=b"x"), TypeError),
        (dict(host="h", port=0), ValueError),
        (dict(host="h", port="22"), ValueError),
        (dict(host="h", connect_timeout=0), ValueError),
        (dict(host="h", command_timeout="5"), TypeError),
        (dict(host="h", host_key="md5:aa"), ValueError),
        (dict(host="h", known_hosts=None, accept_new_host_key=True), ValueError),
        (dict(host="h", algorithms={"cipher": ["chacha-nothing"]}), ValueError),
        (dict(host="h", algorithms={"ciphers": ["aes128-ctr"]}), ValueError),
    ]
    for kwargs, error in cases:
        with pytest.raises(error):
            velzar.Client(**kwargs)


def test_calls_from_several_threads_take_turns(router):
    with router_client(router.port) as client:
        results = []
        threads = [threading.Thread(target=lambda i=i: results.append(client.run("echo %d" % i).output))
                   for i in range(16)]
        for thread in threads:
            thread.start()
        for thread in threads:
            thread.join()
        assert sorted(results) == sorted("%d\n" % i for i in range(16))
