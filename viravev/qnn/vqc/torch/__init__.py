"""The quantum machines for the package's torch backend."""
