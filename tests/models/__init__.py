"""Plain-Python models of the native modules, one per module.

Each ``tests/models/<module>.py`` states in plain Python what its native
module computes. The tests and the hardening tests check the native results
against it, the fuzz targets do the same with fuzzed input, and the benchmarks
time the native calls against it. Where the model written for exact
comparison is not the fastest plain-Python version of a call, the module also
holds that faster version under a name of its own, and the benchmarks time
that one, so that a speed-up is always measured against the best plain
Python.

The models import nothing but the standard library: the fuzzing environment
has no pytest or hypothesis, and an expectation must not come from the native
package (the plain host probes alone ask the package's GPU registry when they
run, as the native probes do).
"""
