"""Names and paths as the command line prints them: a plot file's names and a file's path are
anyone's bytes, and a terminal takes some of them as commands (ESC ] 2 ; ... BEL sets its title,
ESC [ 2 J clears it, a newline starts a line that looks like a report of its own)."""

from __future__ import annotations


def shown(text: str) -> str:
    """``text`` with every character that ``repr()`` escapes (the controls C0, DEL and C1, lone
    surrogates of undecodable bytes, the other unprintable ones) written as ``repr()`` writes it:
    ``\\x1b``, ``\\n``, ``\\x9b``, ``\\udcff``. Printable text, backslashes and quotes included, stays as
    it is."""
    if text.isprintable():
        return text
    return "".join(c if c.isprintable() else repr(c)[1:-1] for c in text)
