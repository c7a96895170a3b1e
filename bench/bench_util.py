"""Helpers shared by the Python benchmark scripts."""

import os


def folder_size(path):
    """Bytes allocated on disk (preallocated, never-written file ranges do not count)."""
    total = 0
    for root, _, files in os.walk(path):
        for f in files:
            try:
                total += os.stat(os.path.join(root, f)).st_blocks * 512
            except OSError:
                pass
    return total
