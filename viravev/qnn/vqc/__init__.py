"""Variational quantum circuits on state-vector machines."""

from .angle import AngleEncodedVQC

__all__ = ["AngleEncodedVQC"]
