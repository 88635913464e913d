"""Makes tests/python's shared fixtures (support.py: devices, child interpreters) importable here."""
import os
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "python"))
