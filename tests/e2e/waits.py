"""How long the end-to-end tests wait for a run. Every limit is generous
for the plain build; the sanitizer builds are many times slower (under
ThreadSanitizer a tree of 80 MB takes a minute on two idle cores, more
beside other tests), so CMake sets VELMOR_TEST_WAIT_SCALE there and every
wait is multiplied by it."""
import os

WAIT_SCALE = float(os.environ.get("VELMOR_TEST_WAIT_SCALE", "1"))


def wait(seconds):
    return seconds * WAIT_SCALE
