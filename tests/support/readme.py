"""The README's sections and the fenced code blocks in them, and those of the documentation's pages, for
the tests that run what they show."""

import re
from pathlib import Path

CHECKOUT = Path(__file__).resolve().parents[2]
README = (CHECKOUT / "README.md").read_text(encoding="utf-8")
# A fenced block: its info string (the language, or a directive such as {code-cell}) and its text, with the
# HTML comment on the line before it, if any.
FENCED = re.compile(r"^(?:<!--([^\n]*?)-->\n)?```([^\n`]*)\n(.*?)^```[ \t]*$", re.S | re.M)
# The comment that keeps a block from being run by the examples' runner, and why.
NOT_RUN = re.compile(r"^\s*not run: (\S.*?)\s*$", re.S)


def section(title):
    """The text of the README's `## title` section, up to the next section."""
    parts = re.split(rf"^## {re.escape(title)}\n", README, flags=re.M)
    assert len(parts) == 2, f"the README has no single section '## {title}'"
    return re.split(r"^## ", parts[1], flags=re.M)[0]


def blocks(title, language):
    return [code for _, lang, code in FENCED.findall(section(title)) if lang == language]


def page_blocks(page, language):
    """The fenced blocks of a page of the checkout (``docs/guide/remote.md``) in one language, in order."""
    text = (CHECKOUT / page).read_text(encoding="utf-8")
    return [code for _, info, code, _ in code_blocks(text) if info == language]


def code_blocks(text):
    """The fenced blocks of a page as (line of the fence, info string, text, reason it is not run or None)."""
    for match in FENCED.finditer(text):
        comment, info, code = match.groups()
        not_run = NOT_RUN.match(comment or "")
        fence = match.start(2) - len("```")
        yield text.count("\n", 0, fence) + 1, info.strip(), code, not_run and not_run.group(1)
