"""Signals during a blocked call: the handlers run, and what they raise ends the call."""

import os

import pytest

from support.processes import run_python

# The child blocks in the module (in open(), in read() or in writing the
# notice to a full pipe), holding the interpreter lock, while a timer process
# sends it SIGINT every 0.1 s. The handler lets two signals pass, so the interrupted
# system call must be repeated after them, and raises KeyboardInterrupt on
# the third, which must end the call as it is, with the plot file closed.
INTERRUPTED_CHILD = """
    import os, signal, subprocess, sys, tarvel

    fifo, notice_file, block = {fifo!r}, {notice_file!r}, {block!r}
    if block == "read":
        writer = os.open(fifo, os.O_RDWR)  # a writer that writes nothing
    if block == "notice":
        # Standard output a pipe that is full and that nobody reads.
        read_end, write_end = os.pipe()
        os.set_blocking(write_end, False)
        try:
            while True:
                os.write(write_end, b"x" * 65536)
        except BlockingIOError:
            pass
        os.set_blocking(write_end, True)
        os.dup2(write_end, 1)

    signals = []
    def on_sigint(number, frame):
        signals.append(number)
        if len(signals) == 3:
            raise KeyboardInterrupt("from the handler")
    signal.signal(signal.SIGINT, on_sigint)

    fds = sorted(os.listdir("/proc/self/fd"))
    timer = subprocess.Popen([sys.executable, "-c", f'''if True:
        import os, signal, time
        time.sleep(0.3)
        while True:
            os.kill({{os.getpid()}}, signal.SIGINT)
            time.sleep(0.1)'''])
    try:
        tarvel.zorn_read_vantros(notice_file if block == "notice" else fifo, 12)
    except KeyboardInterrupt as error:
        outcome = f"KeyboardInterrupt {{error}} after {{len(signals)}} signals"
    except BaseException as error:
        outcome = f"{{type(error).__name__}} {{error}}"
    else:
        outcome = "no exception"
    timer.kill()
    timer.wait()
    assert sorted(os.listdir("/proc/self/fd")) == fds, "a descriptor was left open"
    os.write(2, outcome.encode() + b"\\n")
"""


@pytest.mark.parametrize("block", ["open", "read", "notice"])
def test_sigint_ends_a_blocked_call(tmp_path, block):
    fifo = tmp_path / "fifo"
    os.mkfifo(fifo)
    notice_file = tmp_path / "count.txt"
    notice_file.write_bytes(b"12 parameters\n")
    proc = run_python(INTERRUPTED_CHILD.format(fifo=str(fifo), notice_file=str(notice_file), block=block),
                      timeout=30)
    assert proc.stderr.decode().splitlines()[-1] == "KeyboardInterrupt from the handler after 3 signals"
