"""Many threads calling at once: each call gets exactly what it gets alone."""

import random
import threading

import tarvel
from conftest import plot_text, write_plot


def outcome(path, n_digits):
    try:
        return ("ok", tarvel.zorn_read_vantros(path, n_digits))
    except BaseException as error:  # noqa: BLE001
        return (type(error).__name__, str(error))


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
