"""Algorithms: what the linked libssh2 supports, preferences checked against it, and legacy gear."""
import pytest

import velzar
from conftest import launch, needs_ssh_server


def test_supported_algorithms_lists_every_category():
    supported = velzar.supported_algorithms()
    assert set(supported) == {"kex", "hostkey", "cipher", "mac", "compression"}
    assert "aes128-ctr" in supported["cipher"] and "ssh-ed25519" in supported["hostkey"]
    supported["cipher"] = ()  # a copy: the module's own list stays whole
    assert velzar.supported_algorithms()["cipher"]


def test_unknown_names_are_named():
    with pytest.raises(ValueError) as caught:
        velzar.Client("h", algorithms={"cipher": ["aes128-ctr", "rot13", "chacha-20"]})
    assert "'rot13', 'chacha-20'" in str(caught.value) and "aes128-ctr" in str(caught.value)
    for bad in ({"cipher": []}, {"cipher": [""]}, {"cipher": [1]}, ["cipher"]):
        with pytest.raises((ValueError, TypeError)):
            velzar.Client("h", algorithms=bad)


def test_preferences_decide_what_is_negotiated(router):
    for cipher, mac in (("aes256-ctr", "hmac-sha1"), ("aes192-ctr", "hmac-sha2-512")):
        with velzar.Client("127.0.0.1", router.port, username="admin", password="secret", verify_host_key=False,
                           algorithms={"cipher": [cipher, "aes128-ctr"], "mac": mac}) as client:
            assert (client.algorithms["cipher"], client.algorithms["mac"]) == (cipher, mac)
            assert client.run("echo ok").output == "ok\n"


LEGACY = {"kex": ["diffie-hellman-group14-sha1", "diffie-hellman-group1-sha1"], "hostkey": ["ssh-rsa"],
          "cipher": ["aes128-cbc", "aes256-cbc", "3des-cbc"], "mac": ["hmac-sha1"]}


@needs_ssh_server()
@pytest.mark.parametrize("kex", ["diffie-hellman-group14-sha1", "diffie-hellman-group1-sha1"])
def test_legacy_gear(kex, account):
    user, password = account
    with launch.start_sshd(kex=kex, host_key_type="rsa", host_key_algorithms="ssh-rsa", ciphers="aes128-cbc",
                           macs="hmac-sha1") as old_gear:
        with velzar.Client("127.0.0.1", old_gear.port, username=user, password=password, verify_host_key=False,
                           algorithms=LEGACY) as client:
            assert client.algorithms["kex"] == kex
            assert (client.algorithms["hostkey"], client.algorithms["cipher"], client.algorithms["mac"]) == \
                ("ssh-rsa", "aes128-cbc", "hmac-sha1")
            assert client.run("echo legacy").output == "legacy\n"
