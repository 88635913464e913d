"""Child of fuzz_client_args.py: builds the objects it is sent, calls PyVelzarClient with them, and reports how each call ended."""
import copy
import os
import pickle
import struct
import sys
import warnings

from velzar._velzar_wrapper import PyVelzarClient

warnings.simplefilter("ignore")


class Boom(Exception):
    """What the hostile objects raise."""


class Str(str):
    pass


class Int(int):
    pass


def make(desc):
    """The object a description names: ("int", 5), ("intlike", ("float", 2.5)), ("boolraise",), ..."""
    kind = desc[0]
    if kind in ("int", "float", "str", "bytes"):
        return desc[1]
    if kind == "power":
        return 2 ** desc[1] * (-1 if len(desc) > 2 else 1)
    if kind == "none":
        return None
    if kind == "bool":
        return bool(desc[1])
    if kind == "strsub":
        return Str(desc[1])
    if kind == "intsub":
        return Int(desc[1])
    if kind == "bytearray":
        return bytearray(desc[1])
    if kind == "list":
        return [make(d) for d in desc[1]]
    if kind == "object":
        return object()
    if kind == "intlike":
        inner = make(desc[1])
        return type("IntLike", (), {"__int__": lambda self: inner})()
    if kind == "intraise":
        def boom(self):
            raise Boom("__int__")
        return type("IntRaise", (), {"__int__": boom, "__bool__": boom})()
    if kind == "indexonly":
        return type("IndexOnly", (), {"__index__": lambda self: desc[1]})()
    if kind == "boolraise":
        def boom(self):
            raise Boom("__bool__")
        return type("BoolRaise", (), {"__bool__": boom})()
    if kind == "boolodd":
        inner = make(desc[1])
        return type("BoolOdd", (), {"__bool__": lambda self: inner})()
    if kind == "lenonly":
        return type("LenOnly", (), {"__len__": lambda self: desc[1]})()
    if kind == "client":
        return clients[desc[1] % len(clients)] if clients else None
    if kind == "exception":
        return Boom("an exception as an argument")
    raise ValueError("unknown description %r" % (desc,))


clients = []   # the clients made so far
targets = []   # (ip, port) each was last initialised with, for the connect rule
PROPERTIES = ("is_connected", "command_timeout", "read_timeout")
UNBOUND = ("send", "set_prompt", "set_command_timeout", "get_initial_output", "disconnect", "__reduce__")
INIT_NAMES = ("ip", "username", "password", "prompt", "auth", "port")


def destination(args, kwargs):
    given = dict(zip(INIT_NAMES, args))
    given.update((k, v) for k, v in kwargs.items() if k in INIT_NAMES)
    return given.get("ip"), given.get("port", 22)


def call(op, loopback_ports):
    what, target, arg_descs, kwarg_descs = op
    args = [make(a) for a in arg_descs]
    kwargs = {name: make(value) for name, value in kwarg_descs.items()}
    if what == "new":
        client = PyVelzarClient(*args, **kwargs)
        clients.append(client)
        targets.append(destination(args, kwargs))
        return None
    if what == "uninitialised":
        clients.append(PyVelzarClient.__new__(PyVelzarClient))
        targets.append((None, None))
        return None
    if what == "unbound":
        # The method taken from the type, with any object (or none) as self.
        return getattr(PyVelzarClient, UNBOUND[target % len(UNBOUND)])(*args, **kwargs)
    if what == "none" or not clients:
        return None
    index = target % len(clients)
    client = clients[index]
    if what == "__init__":
        client.__init__(*args, **kwargs)
        targets[index] = destination(args, kwargs)
        return None
    if what == "connect":
        # Never off the machine: 127.0.0.1 and a port of this run's own.
        ip, port = targets[index]
        if ip != "127.0.0.1" or type(port) is not int or port not in loopback_ports:
            return None
        return client.connect(*args, **kwargs)
    if what in PROPERTIES:
        return getattr(client, what)
    if what == "copy":
        return copy.copy(client)
    if what == "drop":
        del clients[index]
        del targets[index]
        return None
    return getattr(client, what)(*args, **kwargs)


def main():
    # connect() prints progress lines: they go nowhere, the reports through a
    # descriptor of their own.
    out = os.fdopen(os.dup(1), "wb")
    quiet = os.open(os.devnull, os.O_WRONLY)
    os.dup2(quiet, 1)
    sys.stdout = open(os.devnull, "w")
    stdin = sys.stdin.buffer

    def receive():
        header = stdin.read(4)
        if len(header) < 4:
            return None
        return pickle.loads(stdin.read(struct.unpack(">I", header)[0]))

    loopback_ports = set(receive())
    while True:
        op = receive()
        if op is None:
            return
        if op == "reset":
            del clients[:], targets[:]
            op = ("none", 0, [], {})
        try:
            value = call(op, loopback_ports)
            result = ("ok", type(value).__name__, None, None)
        except BaseException as error:  # every outcome is reported; the parent judges it
            context = error.__context__
            result = ("error", type(error).__name__, str(error),
                      None if context is None else (type(context).__name__, str(context)))
        data = pickle.dumps(result)
        out.write(struct.pack(">I", len(data)) + data)
        out.flush()


if __name__ == "__main__":
    main()
