"""Just-in-time compilation policy."""
