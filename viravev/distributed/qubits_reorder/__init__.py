"""Distributed state vectors: which wires are held as rank bits, and the
exchanges between ranks that move wires between rank bits and local axes."""
