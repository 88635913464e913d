"""`python -m velzar run ...`: the same as the velzar command."""
import sys

from .cli import main

sys.exit(main())
