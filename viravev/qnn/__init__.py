"""Quantum neural networks: state-vector machines and variational circuits."""
