"""Data-parallel hybrid circuit layers: the batch split over the processes."""
