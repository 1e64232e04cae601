"""The README's sections and the fenced code blocks in them, for the tests that run what it shows."""

import re
from pathlib import Path

CHECKOUT = Path(__file__).resolve().parents[2]
README = (CHECKOUT / "README.md").read_text(encoding="utf-8")
FENCED = re.compile(r"^```(\w*)\n(.*?)^```$", re.S | re.M)


def section(title):
    """The text of the README's `## title` section, up to the next section."""
    parts = re.split(rf"^## {re.escape(title)}\n", README, flags=re.M)
    assert len(parts) == 2, f"the README has no single section '## {title}'"
    return re.split(r"^## ", parts[1], flags=re.M)[0]


def blocks(title, language):
    return [code for lang, code in FENCED.findall(section(title)) if lang == language]
