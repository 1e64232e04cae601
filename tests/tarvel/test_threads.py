"""Many threads calling at once: each call gets exactly what it gets alone."""

import os
import random
import threading

import tarvel
from support.files import plot_text, write_plot
from support.outcomes import call_outcome
from support.processes import SANITIZED, run_python


def outcome(path, n_digits):
    return call_outcome(tarvel.zorn_read_vantros, path, n_digits)


def test_concurrent_calls(tmp_path):
    rng = random.Random(7)
    cases = []
    for i in range(6):
        rows = [[rng.uniform(-1e3, 1e3) for _ in range(11 + i)] for _ in range(200 + 50 * i)]
        cases.append((write_plot(tmp_path, plot_text(rows, 12), f"good{i}.txt"), 12))
    cases += [
        (write_plot(tmp_path, b"", "empty.txt"), 12),
        (write_plot(tmp_path, b"2\nT\nA\ns\n 1 x\n", "bad_field.txt"), 2),
        (write_plot(tmp_path, b"2\nT\nA\ns\n\xff\n", "bad_utf8.txt"), 2),
        (str(tmp_path / "missing.txt"), 12),
        (cases[0][0], 13),
    ]
    alone = [outcome(path, n) for path, n in cases]
    assert sum(kind == "ok" for kind, _ in alone) == 6

    mismatches = []
    kinds = set()

    def worker(seed):
        local = random.Random(seed)
        for _ in range(250):
            index = local.randrange(len(cases))
            got = outcome(*cases[index])
            if got != alone[index]:
                mismatches.append((index, got))

    def type_watcher():
        try:
            tarvel.zorn_read_vantros(str(tmp_path / "missing.txt"), 12)
        except BaseException as error:  # noqa: BLE001
            kinds.add(type(error))

    threads = [threading.Thread(target=worker, args=(seed,)) for seed in range(16)]
    threads += [threading.Thread(target=type_watcher) for _ in range(4)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    assert mismatches == []
    assert len(kinds) == 1


# Daemon threads that call the module in a loop while the main thread ends.
# At finalization the interpreter ends each daemon thread that asks for the
# interpreter lock (pthread_exit), also in the middle of a call: the argument
# error's re-wording lets the lock go for a moment, and __index__ runs Python
# code. Such an exit must be as quiet as that of any other daemon thread.
DAEMON_EXIT_CHILD = """
    import threading, time, tarvel

    class Width:
        def __index__(self):
            # Long enough that a thread asks for the lock mostly in here.
            for _ in range(1000):
                pass
            return 1

    def argument_error():
        while True:
            try:
                tarvel.zorn_read_vantros(1, 12)
            except TypeError:
                pass

    def python_width():
        while True:
            tarvel.zorn_read_vantros({path!r}, Width())

    for target in (argument_error, python_width) * 2:
        threading.Thread(target=target, daemon=True).start()
    time.sleep(0.05)
"""

# Enough runs that a crash in one run of four fails the test all but always
# (0.75 ** 20 is 0.3 %).
DAEMON_EXIT_RUNS = 20


def test_daemon_threads_inside_calls_at_interpreter_exit(tmp_path):
    path = write_plot(tmp_path, b"1\nT\n\n1\n")
    env = {}
    if SANITIZED:
        # The threads stopped in mid-call keep what they hold, as every
        # daemon thread does; that is not a leak of the module's.
        env["ASAN_OPTIONS"] = os.environ.get("ASAN_OPTIONS", "") + ":detect_leaks=0"
    statuses = [run_python(DAEMON_EXIT_CHILD.format(path=path), env=env, check=False) for _ in range(DAEMON_EXIT_RUNS)]
    failed = [(proc.returncode, proc.stderr.decode(errors="replace")[-500:]) for proc in statuses if proc.returncode]
    assert failed == []
