"""What the tests share: the tables of cases, the builders of plot files, the outcome of a read in a
comparable form, and the helpers that run code in a fresh interpreter or with fds 1 and 2 redirected."""
