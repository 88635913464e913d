"""`import velzar` from the build tree: its version, its public names, a complete copy of the package, stubs that match the module."""
import ast
import inspect
import os

import pytest

import velzar
import velzar._velzar_wrapper as native
from package_files import SOURCE_PACKAGE, python_files, source_version

STUB = os.path.join(SOURCE_PACKAGE, "_velzar_wrapper.pyi")
BUILD_PACKAGE = os.path.dirname(os.path.abspath(velzar.__file__))


def test_version_is_written_once():
    version = source_version()
    assert velzar.__version__ == version
    # CMake's project(VERSION) reads the same line (passed down by CTest).
    cmake_version = os.environ.get("VELZAR_CMAKE_VERSION")
    if cmake_version is None:
        pytest.skip("not run by CTest: no CMake version to compare")
    assert cmake_version == version


def test_public_names():
    assert velzar.PyVelzarClient is native.PyVelzarClient
    assert set(velzar.__all__) >= {"__version__", "PyVelzarClient"}
    star = {}
    exec("from velzar import *", star)
    assert sorted(set(star) - {"__builtins__"}) == sorted(velzar.__all__)


def test_imported_from_the_build_tree():
    # Not the sources: those have no extension module next to them.
    assert BUILD_PACKAGE != os.path.realpath(SOURCE_PACKAGE)
    assert os.path.dirname(native.__file__) == BUILD_PACKAGE


def test_build_tree_holds_the_whole_package_and_nothing_stale():
    assert python_files(BUILD_PACKAGE) == python_files(SOURCE_PACKAGE)


@pytest.mark.parametrize("relative", python_files(SOURCE_PACKAGE))
def test_build_tree_copy_is_current(relative):
    with open(os.path.join(SOURCE_PACKAGE, relative), "rb") as source, \
            open(os.path.join(BUILD_PACKAGE, relative), "rb") as copy:
        assert copy.read() == source.read()


def stub_class():
    with open(STUB) as stream:
        tree = ast.parse(stream.read())
    classes = [node for node in tree.body if isinstance(node, ast.ClassDef)]
    assert [node.name for node in classes] == ["PyVelzarClient"]
    return {node.name: node for node in classes[0].body if isinstance(node, ast.FunctionDef)}


def stub_parameters(function):
    """[(name, default or inspect.Parameter.empty)] of a stub's def, self included."""
    args = function.args
    defaults = [ast.literal_eval(d) for d in args.defaults]
    defaults = [inspect.Parameter.empty] * (len(args.args) - len(defaults)) + defaults
    return [(arg.arg, default) for arg, default in zip(args.args, defaults)]


def runtime_methods():
    return sorted(name for name, value in vars(native.PyVelzarClient).items()
                  if callable(value) and hasattr(value, "__signature__"))


def test_stub_declares_every_public_member():
    runtime = {name for name in dir(native.PyVelzarClient) if not name.startswith("_")}
    declared = {name for name in stub_class() if not name.startswith("_")}
    assert declared == runtime


@pytest.mark.parametrize("name", runtime_methods())
def test_stub_signature_matches_runtime(name):
    runtime = inspect.signature(getattr(native.PyVelzarClient, name))
    assert all(p.kind is inspect.Parameter.POSITIONAL_OR_KEYWORD for p in runtime.parameters.values())
    assert [(p.name, p.default) for p in runtime.parameters.values()] == stub_parameters(stub_class()[name])


def test_stub_constructor_defaults_are_the_runtime_defaults():
    # __init__ has no introspectable signature: passing every stub default by
    # keyword must be accepted and give the same client as passing none.
    parameters = stub_parameters(stub_class()["__init__"])[1:]
    assert parameters[0] == ("ip", inspect.Parameter.empty)
    explicit = native.PyVelzarClient("127.0.0.1", **dict(parameters[1:]))
    implicit = native.PyVelzarClient("127.0.0.1")
    for attribute in ("command_timeout", "read_timeout", "is_connected"):
        assert getattr(explicit, attribute) == getattr(implicit, attribute), attribute
