"""Nornir integration: the "velzar" connection plugin (a velzar.Client per host) and the tasks velzar_run and velzar_command."""
from typing import Any, Dict, Optional

from nornir.core.configuration import Config
from nornir.core.task import Result, Task

from ._client import Client

CONNECTION_NAME = "velzar"


class VelzarConnection:
    """Opens a velzar.Client for a Nornir host. The host's `connection_options.velzar.extras` are more
    velzar.Client arguments (known_hosts, host_key, private_key, prompt, command_timeout, ...)."""

    def open(self, hostname: Optional[str], username: Optional[str], password: Optional[str],
             port: Optional[int], platform: Optional[str], extras: Optional[Dict[str, Any]] = None,
             configuration: Optional[Config] = None) -> None:
        arguments: Dict[str, Any] = dict(extras or {})
        arguments.setdefault("username", username)
        arguments.setdefault("password", password)
        self.connection = Client(hostname or "", port or 22, **arguments).connect()

    def close(self) -> None:
        self.connection.close()


def velzar_run(task: Task, command: str, timeout: Optional[float] = None, prompt: Optional[str] = None) -> Result:
    """Runs `command` on an exec channel; the Result's `result` is the output, `velzar_result` the velzar.Result."""
    client = task.host.get_connection(CONNECTION_NAME, task.nornir.config)
    done = client.run(command, timeout=timeout, prompt=prompt)
    result = Result(host=task.host, result=done.output, failed=not done.ok)
    result.velzar_result = done  # type: ignore[attr-defined]
    return result


def velzar_command(task: Task, command: str, timeout: Optional[float] = None, prompt: Optional[str] = None) -> Result:
    """Runs `command` in an interactive shell (for devices that refuse exec), read to the prompt (learned, or
    `prompt`), echo and pager prompts removed."""
    client = task.host.get_connection(CONNECTION_NAME, task.nornir.config)
    with client.shell(prompt=prompt, timeout=timeout) as shell:
        done = shell.command(command, timeout=timeout)
    result = Result(host=task.host, result=done.output)
    result.velzar_result = done  # type: ignore[attr-defined]
    return result


__all__ = ["CONNECTION_NAME", "VelzarConnection", "velzar_run", "velzar_command"]
