"""Code run in a fresh interpreter, and whether the suite runs against the sanitized build."""

import os
import signal
import subprocess
import sys
import textwrap

# Set by scripts/sanitize.sh: the modules are the AddressSanitizer + UndefinedBehaviorSanitizer build, under
# which memory figures and address-space limits say nothing.
SANITIZED = os.environ.get("TARVEL_SANITIZED") == "1"


def default_sigint():
    """The ``preexec_fn`` of a child that a test sends SIGINT: Ctrl-C's default disposition, which Python
    replaces by its KeyboardInterrupt handler. A suite started with SIGINT ignored (a script's background
    job, ``nohup``) would hand its children SIGINT ignored, and Python installs no handler then."""
    signal.signal(signal.SIGINT, signal.SIG_DFL)


def run_python(code, *, env=None, stdin=None, pass_fds=(), check=True, preexec_fn=None, timeout=120):
    """Runs `code` in a fresh interpreter and returns the CompletedProcess (bytes output)."""
    full_env = dict(os.environ)
    full_env.pop("TARVEL_BACKTRACE", None)
    if env:
        full_env.update(env)
    proc = subprocess.run(
        [sys.executable, "-c", textwrap.dedent(code)],
        capture_output=True,
        env=full_env,
        stdin=stdin,
        pass_fds=pass_fds,
        preexec_fn=preexec_fn,
        timeout=timeout,
    )
    if check:
        assert proc.returncode == 0, proc.stderr.decode(errors="replace")
    return proc
