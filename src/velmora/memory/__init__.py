"""Memory-pool fast paths: size arithmetic, slab headers, atomics and the free-block index."""
