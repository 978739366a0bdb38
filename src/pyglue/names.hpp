// Fixed sets of str names, tested natively: no set lookup, no Python code.
#pragma once

#include <array>
#include <bit>
#include <cstring>

#include "ref.hpp"

namespace pyglue {

/// Whether two exact str objects hold the same text. A str is stored in the
/// narrowest kind that holds its characters, so equal texts have equal kinds.
inline bool same_text(PyObject *a, PyObject *b) noexcept {
    if (a == b) return true;
    Py_ssize_t len = PyUnicode_GET_LENGTH(a);
    int kind = PyUnicode_KIND(a);
    if (len != PyUnicode_GET_LENGTH(b) || kind != (int)PyUnicode_KIND(b)) return false;
    return std::memcmp(PyUnicode_DATA(a), PyUnicode_DATA(b), (size_t)len * (size_t)kind) == 0;
}

/// A fixed set of names for membership tests of exact str objects: an open
/// hash table over the names' str hashes (which a str stores once computed),
/// so a test costs one hash read and usually one probe, found or not. The
/// names are interned, so a name written as a literal at the call site is
/// the very same object; any other str is compared by its text.
template <std::size_t N>
class NameSet {
    static constexpr std::size_t kSlots = std::bit_ceil(2 * N);

public:
    bool init(const std::array<const char *, N> &names) noexcept {
        for (const char *text : names) {
            Ref name = Ref::steal(PyUnicode_InternFromString(text));
            if (!name) return false;
            Py_hash_t h = PyObject_Hash(name.get());
            if (h == -1) return false;
            std::size_t slot = (std::size_t)h & (kSlots - 1);
            while (slots_[slot].name != nullptr) slot = (slot + 1) & (kSlots - 1);
            slots_[slot] = Slot{name.release(), h};
        }
        return true;
    }

    /// 1 when `s` (an exact str) is one of the names, 0 when not, -1 with the
    /// error set when it cannot be hashed.
    int contains(PyObject *s) const noexcept {
        Py_hash_t h = PyObject_Hash(s);
        if (h == -1) return -1;
        for (std::size_t slot = (std::size_t)h & (kSlots - 1); slots_[slot].name != nullptr;
             slot = (slot + 1) & (kSlots - 1)) {
            const Slot &e = slots_[slot];
            if (e.name == s || (e.hash == h && same_text(e.name, s))) return 1;
        }
        return 0;
    }

    void clear() noexcept {
        for (Slot &e : slots_) Py_CLEAR(e.name);
    }

private:
    struct Slot {
        PyObject *name;
        Py_hash_t hash;
    };
    std::array<Slot, kSlots> slots_{};
};

}  // namespace pyglue
