"""Plugins of the runtime."""
