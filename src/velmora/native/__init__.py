"""Host capability probes."""
