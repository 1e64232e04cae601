"""What the tests share, one concern a module: the table of malformed files (cases), plot files written for
a test (files), the parameter sweeps of the Dask and xarray tests (sweep), binary32 bit patterns (bits), the
outcome of a read in a form that compares (outcomes), fds 1 and 2 redirected (descriptors), code run in a
fresh interpreter (processes) and the Hypothesis strategies of the random runs (strategies)."""
