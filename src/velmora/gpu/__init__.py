"""GPU memory planning and back-end registry."""
