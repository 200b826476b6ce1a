"""``python3 -m orvanel``: see ``python3 -m orvanel --help``."""

import sys

from .cli import main

if __name__ == "__main__":
    sys.exit(main(prog="python3 -m orvanel"))
