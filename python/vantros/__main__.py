"""``python -m vantros``: the command line, as the ``vantros`` script runs it."""

import sys

from ._cli import main

sys.exit(main())
