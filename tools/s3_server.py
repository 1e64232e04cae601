"""An S3-compatible server on this machine for the tests and the benchmark: moto's stand-alone server
(the ``s3-server`` extra: ``pip install ".[remote,s3-server]"`` in one call) in a process of its own, on
127.0.0.1 and a free port.

    with s3_server.running() as endpoint:
        client = s3_server.client(endpoint)
        client.create_bucket(Bucket="sweeps")

Nothing but loopback is listened on or sent to; the server is stopped when the block ends.
"""

from __future__ import annotations

import contextlib
import socket
import subprocess
import sys
import time
import urllib.request
import warnings
from typing import Any, Iterator

# The keys and region of the server's own account (moto takes any key until its IAM checks are on).
ADMIN = {"aws_access_key_id": "admin", "aws_secret_access_key": "admin", "region_name": "us-east-1"}
START_SECONDS = 60
ATTEMPTS = 5


def free_port() -> int:
    """A TCP port on 127.0.0.1 that nothing listens on now."""
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return int(s.getsockname()[1])


def _answers(endpoint: str) -> bool:
    try:
        urllib.request.urlopen(f"{endpoint}/moto-api/data.json", timeout=5).close()
        return True
    except OSError:
        return False


@contextlib.contextmanager
def running() -> Iterator[str]:
    """The endpoint (``http://127.0.0.1:PORT``) of a server started for the block, stopped after it. A port
    taken by another process between the look and the start is given up for another."""
    for _ in range(ATTEMPTS):
        port = free_port()
        server = subprocess.Popen([sys.executable, "-m", "moto.server", "-H", "127.0.0.1", "-p", str(port)],
                                  stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        endpoint = f"http://127.0.0.1:{port}"
        try:
            deadline = time.monotonic() + START_SECONDS
            while server.poll() is None and time.monotonic() < deadline and not _answers(endpoint):
                time.sleep(0.1)
            if server.poll() is None and _answers(endpoint):
                yield endpoint
                return
        finally:
            server.terminate()
            try:
                server.wait(timeout=30)
            except subprocess.TimeoutExpired:
                server.kill()
                server.wait()
    raise RuntimeError(f"moto's server did not start on 127.0.0.1 ({ATTEMPTS} attempts)")


def client(endpoint: str, service: str = "s3") -> Any:
    """A boto3 client of the server's own account. (boto3 warns on the oldest Pythons that it will leave
    them; the test suite's warnings are errors, and that one says nothing about the code under test.)"""
    import boto3

    with warnings.catch_warnings():
        warnings.filterwarnings("ignore", message="Boto3 will no longer support Python")
        return boto3.client(service, endpoint_url=endpoint, **ADMIN)


def check_permissions(endpoint: str, on: bool) -> None:
    """Whether every request is checked from now on against the IAM policies of its key, as S3 does (moto
    checks none until told to)."""
    request = urllib.request.Request(f"{endpoint}/moto-api/reset-auth", data=b"0" if on else b"inf",
                                     headers={"Content-Type": "text/plain"})
    urllib.request.urlopen(request, timeout=30).close()
