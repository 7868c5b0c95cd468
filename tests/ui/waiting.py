"""Waiting for the real program and its peers: they answer in their own
time, so a test polls for what it expects instead of sleeping a fixed time."""

from __future__ import annotations

import time


def wait_for(predicate, timeout: float, what: str, interval: float = 0.1, failure=AssertionError):
    """Calls `predicate` every `interval` seconds until it gives a true
    value, and returns that; raises `failure` after `timeout` seconds."""
    deadline = time.monotonic() + timeout
    while True:
        value = predicate()
        if value:
            return value
        if time.monotonic() > deadline:
            raise failure(f"timed out after {timeout:g} s waiting for {what}")
        time.sleep(interval)
