"""Sharded training in the ZeRO scheme."""
