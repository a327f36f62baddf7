"""Local stand-in for the maker's quantum framework (filled in with the
distributed modules)."""
