"""Concurrent-write cases (see caller_writes.py) for the cloth entries."""
import numpy as np

import vanto_hairkit_native as vh

CASES = {}
KEEPS_LOCK = set()
