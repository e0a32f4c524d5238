"""`python -m varn`: the command line (see varn.cli)."""

import sys

from .cli import main

sys.exit(main())
