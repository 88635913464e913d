"""What the velzar package is made of, read from the sources: its Python files and its version."""
import ast
import os

REPO = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
SOURCE_PACKAGE = os.path.join(REPO, "velzar")


def python_files(top):
    """The package's modules, stubs and py.typed under `top`, as sorted
    relative paths with "/" separators (the wheel's spelling)."""
    found = []
    for folder, dirs, files in os.walk(top):
        dirs[:] = [d for d in dirs if d != "__pycache__"]
        for name in files:
            if name.endswith((".py", ".pyi")) or name == "py.typed":
                found.append(os.path.relpath(os.path.join(folder, name), top).replace(os.sep, "/"))
    return sorted(found)


def source_version():
    """The version as written in velzar/_version.py."""
    with open(os.path.join(SOURCE_PACKAGE, "_version.py")) as stream:
        tree = ast.parse(stream.read())
    for node in tree.body:
        if isinstance(node, ast.Assign) and [t.id for t in node.targets] == ["__version__"]:
            return ast.literal_eval(node.value)
    raise AssertionError("velzar/_version.py has no __version__")
