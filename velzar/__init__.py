"""velzar: a prompt-driven SSH client for network devices (TL1 elements, routers)."""
from ._version import __version__
from ._velzar_wrapper import PyVelzarClient

__all__ = [
    "__version__",
    "PyVelzarClient",
]
