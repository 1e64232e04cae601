"""Plot files written for a test: given bytes or text, the blocks of given rows, huge sparse files and where
they can stand."""

import contextlib
import os


def write_plot(tmp_path, content, name="plot.txt"):
    """Writes `content` (bytes or str) to a file under tmp_path and returns its path."""
    path = tmp_path / name
    path.write_bytes(content.encode("utf-8") if isinstance(content, str) else content)
    return str(path)


def plot_text(rows, n_digits, parameter_names=None, header="VANTROS TEST", fmt=None, newline="\n"):
    """A plot file whose blocks hold the given rows (one list of values per block)."""
    count = len(parameter_names) if parameter_names else len(rows[0])
    names = parameter_names or ["TIME"] + [f"P{i:02d}" for i in range(1, count)]
    fmt = fmt or ("%12.5E" if n_digits == 12 else "%15.8E" if n_digits == 15 else f"%{n_digits}.3E")
    lines = [f"{header} {count}"] + [f"  {name}" for name in names]
    for step, row in enumerate(rows):
        lines.append(f" STEP {step}")
        for start in range(0, count, 10):
            lines.append("".join(fmt % v for v in row[start:start + 10]))
    return newline.join(lines) + newline


def sparse_directory(tmp_path):
    """/dev/shm where it can be written (tmpfs holds sparse files of any size), else tmp_path."""
    shm = "/dev/shm"
    return shm if os.path.isdir(shm) and os.access(shm, os.W_OK) else str(tmp_path)


@contextlib.contextmanager
def sparse_plot(tmp_path, name, rest):
    """A plot file of one parameter whose first block holds the value 1, followed by what `rest(out)` writes
    into the open file (holes made by seeking or truncating), in sparse_directory(tmp_path); yields its path
    and removes the file after the block."""
    path = os.path.join(sparse_directory(tmp_path), f"vantros-{name}-{os.getpid()}.plt")
    try:
        with open(path, "wb") as out:
            out.write(b"c 1\nt\n\n1\n")
            rest(out)
        yield path
    finally:
        os.unlink(path)


def counted_block(b, tail=b""):
    """Block b of a file of three parameters, 12 bytes a field: values b, -b, b % 7, all exact in binary32,
    and `tail` after the fields."""
    return b" STEP\n" + b"".join(b"%12.5E" % v for v in (b, -b, b % 7)) + tail + b"\n"
