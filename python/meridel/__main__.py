"""`python -m meridel`: the same command line as `meridel`."""

import sys

from .cli import main

if __name__ == "__main__":
    sys.exit(main())
