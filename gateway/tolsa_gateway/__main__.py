"""``python -m tolsa_gateway``: the gateway's command line (``cli.py``)."""

import sys

from .cli import main

sys.exit(main())
