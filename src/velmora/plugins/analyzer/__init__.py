"""Workload analysis scoring and orchestration rules."""
