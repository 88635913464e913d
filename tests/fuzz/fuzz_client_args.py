"""Fuzzer of PyVelzarClient's argument rules: any objects to the constructor and every method, in a child process; only documented errors, never a crash."""
import os
import pickle
import re
import socket
import struct
import subprocess
import sys

from hypothesis import given
from hypothesis import strategies as st

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import fuzzlib  # noqa: E402

CHILD = os.path.join(fuzzlib.HERE, "client_args_child.py")

# ---- Objects, by description (the child builds them) ----

INTS = [0, 1, -1, 2 ** 31 - 1, 2 ** 31, -2 ** 31, -2 ** 31 - 1, 2 ** 32 - 1, 2 ** 32, 2 ** 63 - 1, 2 ** 63,
        -2 ** 63, -2 ** 63 - 1, 2 ** 64 - 1, 2 ** 64, 10 ** 100, -10 ** 100]
TEXTS = ["", "127.0.0.1", "router#", "a\x00b", "\ud800", "x\udfffy", "é∑", "[", "(a)\\1", "a{99999999999999999999}",
         "(?=x)", "\\", "vt100", " " * 1000]
regexish = st.text(alphabet="()[]{}\\*+?|^$.,-0123456789abdswSWBx#:=!<>", max_size=30)
text = st.one_of(st.sampled_from(TEXTS), st.text(max_size=40), regexish)

base = st.one_of(
    st.tuples(st.just("int"), st.one_of(st.integers(), st.sampled_from(INTS))),
    st.tuples(st.just("power"), st.sampled_from([64, 1000, 20000])),   # 2 ** n, built by the child
    st.tuples(st.just("float"), st.floats()),
    st.tuples(st.just("bool"), st.booleans()),
    st.just(("none",)),
    st.tuples(st.just("str"), text),
    st.tuples(st.just("strsub"), text),
    st.tuples(st.just("intsub"), st.sampled_from(INTS)),
    st.tuples(st.just("bytes"), st.binary(max_size=10)),
    st.tuples(st.just("bytearray"), st.binary(max_size=10)),
    st.just(("object",)),
    st.just(("intraise",)),
    st.just(("boolraise",)),
    st.just(("exception",)),
    st.tuples(st.just("indexonly"), st.sampled_from(INTS)),
    st.tuples(st.just("lenonly"), st.one_of(st.sampled_from(INTS), st.integers(-5, 5))),
    st.tuples(st.just("client"), st.integers(0, 5)),
)
obj = st.recursive(base, lambda inner: st.one_of(
    st.tuples(st.just("intlike"), inner), st.tuples(st.just("boolodd"), inner),
    st.tuples(st.just("list"), st.lists(inner, max_size=2))), max_leaves=4)

INIT = ["ip", "username", "password", "prompt", "auth", "port", "command_timeout_ms", "read_timeout_ms",
        "terminal_type", "use_pty"]
PARAMS = {
    "__init__": INIT, "send": ["command", "command_timeout_ms", "read_timeout_ms", "expected_prompt"],
    "set_command_timeout": ["timeout_ms"], "set_read_timeout": ["timeout_ms"], "get_initial_output": ["timeout_ms"],
    "set_prompt": ["new_prompt"], "__setstate__": ["state"], "connect": [], "disconnect": [], "interrupt": [],
    "clear_interrupt": [], "__reduce__": [],
}
ODD_NAMES = ["", "host", "ip ", "IP", "timeout", "self", "é", "x" * 300, "command_timeout"]


def kwargs_for(names):
    return st.dictionaries(st.one_of(st.sampled_from(names or ["timeout_ms"]), st.sampled_from(ODD_NAMES)), obj,
                           max_size=3)


@st.composite
def operation(draw, ports):
    what = draw(st.sampled_from(["new", "new", "new_loopback", "uninitialised", "__init__", "send", "send",
                                 "set_command_timeout", "set_read_timeout", "get_initial_output", "set_prompt",
                                 "connect", "disconnect", "interrupt", "clear_interrupt", "__reduce__",
                                 "__setstate__", "is_connected", "command_timeout", "read_timeout", "unbound",
                                 "copy", "drop"]))
    target = draw(st.integers(0, 7))
    if what == "new_loopback":
        # Where connect() is allowed: 127.0.0.1 and a port nothing listens on.
        args = [("str", "127.0.0.1")]
        kwargs = draw(kwargs_for(INIT[1:]))
        kwargs["port"] = ("int", draw(st.sampled_from(ports)))
        return ("new", target, args, kwargs)
    names = PARAMS.get("__init__" if what == "new" else what, [])
    args = draw(st.lists(obj, max_size=len(names) + 2 if names else 2))
    return (what, target, args, draw(kwargs_for(names)))


# ---- What is allowed to happen ----

TYPE_ERRORS = [
    r"\w+\(\) takes (exactly|at least|at most) \d+ positional arguments? \(\d+ given\)",
    r"\w+\(\) got an unexpected keyword argument '.*'",
    r"\w+\(\) got multiple values for keyword argument '.*'",
    r"(\w+\(\) )?keywords must be strings",
    r"an integer is required",
    r"__int__ returned non-int \(type \w+\)",
    r"Argument '\w+' has incorrect type \(expected str, got \w+\)",
    r"\w+\(\) needs an argument",
    r"descriptor '\w+' requires a '[\w.]+' object but received a '\w+'",
    r"self\._client cannot be converted to a Python object for pickling",
    r"__bool__ should return bool, returned \w+",
    r"'\w+' object cannot be interpreted as an integer",
]
OVERFLOW_ERRORS = [
    r"can't convert negative value to unsigned int", r"value too large to convert to unsigned int",
    r"value too large to convert to int", r"int too big to convert", r"Python int too large to convert to C \w+",
    r"cannot convert float infinity to integer", r"cannot fit 'int' into an index-sized integer",
]
VALUE_ERRORS = [r"cannot convert float NaN to integer", r"__len__\(\) should return >= 0"]
# The texts README.md lists under "How errors look" (those a client that never
# reaches a device can meet), and the uninitialised instance's.
RUNTIME_ERRORS = [
    r"Not connected to server", r"Failed to connect to server: .*", r"Operation interrupted by user",
    r"SSH handshake failed: .*", r"Failed to capture initial output: .*", r"Failed to execute command '.*': .*",
    r"PyVelzarClient object is not initialised: its __init__ has not completed",
]
NONE_TEXT = "'NoneType' object has no attribute 'encode'"


def full(patterns, text):
    return any(re.fullmatch(p, text, re.S) for p in patterns)


def judge(op, result):
    """None when the outcome is one the module documents, else what is wrong with it."""
    status, name, text, context = result
    if status == "ok":
        return None
    makes = op[0] in ("new", "__init__")
    if name == "Boom":                    # an object's own __int__/__bool__ error propagates
        return None
    if name == "TypeError" and full(TYPE_ERRORS, text):
        return None
    if name == "OverflowError" and full(OVERFLOW_ERRORS, text):
        return None
    if name == "ValueError" and full(VALUE_ERRORS, text):
        return None
    if makes and name == "AttributeError" and text == NONE_TEXT:
        return None
    if makes and name == "UnicodeEncodeError":
        return None
    if name == "RuntimeError":
        if context is None and full(RUNTIME_ERRORS, text):
            return None
        if context is not None and text == context[1] and (
                (context[0] == "AttributeError" and text == NONE_TEXT) or context[0] == "UnicodeEncodeError"
                or (context[0] == "ValueError" and text == "Command contains a NUL character")
                or full(RUNTIME_ERRORS, text)):
            return None
    return "%s(%r) with context %r" % (name, text, context)


# ---- The child ----

class Child:
    def __init__(self, ports):
        self.ports = ports
        self.process = None

    def start(self):
        self.process = subprocess.Popen([sys.executable, CHILD], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                        stderr=subprocess.PIPE)
        self.send(self.ports)

    def send(self, value):
        data = pickle.dumps(value)
        self.process.stdin.write(struct.pack(">I", len(data)) + data)
        self.process.stdin.flush()

    def run(self, op):
        """The child's report of one call, or None when the child died."""
        if self.process is None or self.process.poll() is not None:
            self.start()
        try:
            self.send(op)
            header = self.process.stdout.read(4)
            if len(header) == 4:
                return pickle.loads(self.process.stdout.read(struct.unpack(">I", header)[0]))
        except (BrokenPipeError, OSError):
            pass
        return None

    def death(self):
        """How the child ended, and what it wrote to stderr."""
        try:
            self.process.stdin.close()
        except OSError:
            pass
        try:
            code = self.process.wait(timeout=30)
        except subprocess.TimeoutExpired:
            self.process.kill()
            code = self.process.wait()
        stderr = self.process.stderr.read().decode("utf-8", "replace")
        self.process = None
        return code, stderr[-6000:]

    def stop(self):
        if self.process is not None:
            self.death()


def unused_ports(count):
    """Loopback ports nothing listens on (bound, then released, so a connect is refused)."""
    sockets, ports = [], []
    for _ in range(count):
        s = socket.socket()
        s.bind(("127.0.0.1", 0))
        sockets.append(s)
        ports.append(s.getsockname()[1])
    for s in sockets:
        s.close()
    return ports


PORTS = unused_ports(2)
child = Child(PORTS)


@given(st.lists(operation(PORTS), min_size=1, max_size=12))
def calls_end_in_documented_ways(ops):
    """A sequence of calls on fresh clients: each returns, or raises an error the module documents; the child
    never dies (ASan and UBSan end it on any memory error when it runs the Sanitize build)."""
    result = child.run("reset")
    if result is None:
        code, stderr = child.death()
        raise AssertionError("the child died between examples (exit %s):\n%s" % (code, stderr))
    for op in ops:
        fuzzlib.count("calls")
        result = child.run(op)
        if result is None:
            code, stderr = child.death()
            raise AssertionError("the child died in %r (exit %s):\n%s" % (op, code, stderr))
        wrong = judge(op, result)
        assert wrong is None, "%r ended in %s" % (op, wrong)


def seeds():
    """The call sequences of tests/fuzz/corpus/client_args (JSON), "new_loopback" ports filled in."""
    import json
    for text in fuzzlib.corpus("client_args"):
        ops = []
        for what, target, args, kwargs in json.loads(text):
            kwargs = {k: tuple(v) for k, v in kwargs.items()}
            if what == "new_loopback":
                what, args, kwargs = "new", [("str", "127.0.0.1")], dict(kwargs, port=("int", PORTS[0]))
            ops.append((what, target, [tuple(a) for a in args], kwargs))
        yield ops


def seeded(prop):
    """Runs the seed sequences first, then the property."""
    def run():
        for ops in seeds():
            prop.hypothesis.inner_test(ops)
        prop()
    run.__name__ = prop.__name__
    return run


if __name__ == "__main__":
    try:
        sys.exit(fuzzlib.main("client_args", [calls_end_in_documented_ways], wrap=seeded))
    finally:
        child.stop()
