"""Variational quantum circuits on state-vector machines."""
