"""The record of one free block of the memory pool."""

from __future__ import annotations

from dataclasses import dataclass

__all__ = ["Blockrec"]


@dataclass(frozen=True, slots=True)
class Blockrec:
    """A free block: its byte offset in the pool and its size in bytes.

    Equality is by value, so two records of the same block compare equal.
    """

    offset: int
    size: int

    def __repr__(self) -> str:
        return f"Blockrec(offset={self.offset}, size={self.size})"
