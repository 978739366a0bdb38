"""The test suite, a package so that tests, fuzz targets and benchmarks share
``tests.models`` (the benchmarks and fuzz targets put the project root on
``sys.path`` for it)."""
