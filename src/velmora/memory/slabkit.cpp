// velmora.memory.slabkit: size arithmetic, bucket free lists, the slab header and allocation stats.
#include "pyglue/pyglue.hpp"
#include "velmora/slabkit.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <cstdio>
#include <sys/resource.h>
#include <unistd.h>

namespace {

using pyglue::Ref;

// Upper bound for the overflow guards below: a check such as si <= kInt64Max - (ai - 1) lets size
// + alignment - 1 be computed in int64 without wrapping.
constexpr int64_t kInt64Max = INT64_MAX;

// ===========================================================================
// Native records

/// The slab header in its stored field order (packed to match the 16-byte form).
struct __attribute__((packed)) FastSlabHeader {
    // Low byte of the size-class index given to the constructor; stored at byte 0.
    uint8_t size_class_index;
    uint8_t flags;
    // Bumped by every allocate and deallocate call, wrapping modulo 2**32; stored little-endian at
    // bytes 2-5.
    uint32_t epoch;
    // Refreshed only by pack_header; stored at bytes 6-7.
    uint16_t crc;
    // Bit i set means object i is free; stored little-endian at bytes 8-15.
    uint64_t free_bitmap;
};
// The fields add up to 1+1+4+2+8 = 16 bytes only because of packing; natural alignment would move
// epoch to offset 4 and free_bitmap to 16, giving 24.
static_assert(sizeof(FastSlabHeader) == 16);

// Set by allocate_object and cleared by deallocate_object once every object of the slab is free
// again.
constexpr uint8_t kFlagInUse = 0x10;
// Set by unpack_header when the stored and recomputed checksums differ; nothing in this file
// clears it.
constexpr uint8_t kFlagCorrupt = 0x80;
// Length of the stored form that pack_header writes and unpack_header requires.
constexpr Py_ssize_t kHeaderSize = 16;

// Counters of one FastStatsCollector, changed and read only under its lock by the Python methods;
// the constructor and reset_stats value-initialize them to zero.
struct FastAllocStats {
    uint64_t total_allocations;
    uint64_t total_deallocations;
    uint64_t bucketed_allocations;
    uint64_t fallback_allocations;
    uint64_t alignment_padding_bytes;
};

// ===========================================================================
// Arithmetic shared by the size functions and the bucket allocator

inline int64_t fast_align(int64_t size, int64_t alignment) noexcept {
    // Needs a positive power-of-two alignment, so that -alignment is the mask clearing the low
    // bits: size 13 with alignment 8 gives 20 & -8 = 16, and an already aligned size comes back
    // unchanged.
    return (size + alignment - 1) & (-alignment);
}

// Rounds size up to a multiple of any positive step: size 13 with step 8 gives t = 20 and 16; size
// 10 with step 12 takes the division path, t = 21, 21 - 9 = 12.
inline int64_t get_bucket_size(int64_t size, int64_t step) noexcept {
    int64_t t = size + step - 1;
    // For a power-of-two step the remainder of a non-negative t is its low
    // bits: the same result without a division, which would cost more than
    // the rest of a call.
    if ((step & (step - 1)) == 0 && t >= 0) return t & -step;
    // For a negative t, % truncates toward zero, so size -20 with step 8 gives -13 - (-5) = -8;
    // the callers of get_bucket_size_fast treat any result at or below zero as no class.
    return t - (t % step);
}

// True when alloc_size bytes from the aligned offset end before, not at, the block's end: offset
// 10, block 30, size 16, alignment 8 gives 16 + 16 = 32 < 40; size 24 gives 40, which is not below
// 40.
inline bool can_fit_aligned(int64_t block_offset, int64_t block_size, int64_t alloc_size, int64_t alignment) noexcept {
    return fast_align(block_offset, alignment) + alloc_size < block_offset + block_size;
}

/// Lowest set bit by halving; -1 for an empty bitmap.
inline int lowest_set_bit(uint64_t bitmap) noexcept {
    if (bitmap == 0) return -1;
    int pos = 0;
    // Each pass halves the window: when the low `width` bits are all zero the lowest set bit lies
    // above them, so they are shifted out and counted. For 8 (binary 1000) the passes for 32, 16,
    // 8 and 4 find a bit, width 2 shifts to 2 with pos 2, width 1 shifts to 1 with pos 3.
    for (int width = 32; width > 0; width >>= 1) {
        uint64_t mask = (uint64_t{1} << width) - 1;
        if ((bitmap & mask) == 0) {
            bitmap >>= width;
            pos += width;
        }
    }
    return pos;
}

inline uint64_t full_bitmap(int32_t objects) noexcept {
    // Mask of the first `objects` bits, all marked free: 10 gives 0x3FF, 0 gives 0. From 64 on
    // every bit is set, since shifting a 64-bit value by 64 is undefined; the callers never pass a
    // negative count.
    return objects <= 63 ? (uint64_t{1} << objects) - 1 : ~uint64_t{0};
}

// ===========================================================================
// Module state

// Keys of FastStatsCollector.get_stats(), in result order.
constexpr std::array<const char *, 6> kStatsKeys = {
    "total_allocations",    "total_deallocations",       "bucketed_allocations",
    "fallback_allocations", "bucketed_allocation_ratio", "alignment_padding_bytes"};

// The size classes of the default allocator (step 8 up to 4096) as int
// objects: the size functions hand these out instead of allocating a result.
using SizeClassInts = pyglue::IntGrid<4096 / 8 + 1, 8>;

// Per-module state, reached from the module or from one of its types: the three heap types, the
// logger, interned method and operation names, cached result objects, the lock helpers, the CRC
// table and the C API struct handed out through a capsule.
struct SlabkitState {
    PyTypeObject *bucket_type;
    PyTypeObject *header_type;
    PyTypeObject *stats_type;
    PyObject *logger;
    PyObject *str_init_buckets;
    PyObject *op_is_set, *op_set, *op_clear, *op_find_first;
    pyglue::DictLayout<kStatsKeys.size()> stats_layout;
    pyglue::PercentTexts ratio_texts;
    SizeClassInts size_ints;
    pyglue::LockMethods locks;
    uint16_t crc16_table[256];
    VelmoraSlabkit_CAPI capi;

    // Applies a visitor to every field that holds Python objects, for traversal and clearing;
    // crc16_table and capi are left out, capi only repeating type pointers visited here.
    template <class V>
    void refs(V &&v) {
        v(bucket_type);
        v(header_type);
        v(stats_type);
        v(logger);
        v(str_init_buckets);
        v(op_is_set);
        v(op_set);
        v(op_clear);
        v(op_find_first);
        v(stats_layout);
        v(ratio_texts);
        v(size_ints);
        v(locks);
    }
};

// Passed to PyType_GetModuleByDef and state_by_def so the constructors can find this module from a
// type, a Python subclass included.
extern PyModuleDef module_def;

// Two ways to the same state: from the module object, or from the defining class that the methods
// receive as cls.
SlabkitState *get_state(PyObject *module) { return pyglue::state_of<SlabkitState>(module); }
SlabkitState *state_of_type(PyTypeObject *cls) { return pyglue::state_of_type<SlabkitState>(cls); }

// Builds the lookup table of the LSB-first CRC-16 used by crc16_update: entry i is byte i after
// eight right shifts, each xoring in 0xA001 when the bit shifted out is 1. Filled once per module
// in exec_module.
void fill_crc16_table(uint16_t *table) {
    for (unsigned i = 0; i < 256; ++i) {
        unsigned c = i;
        for (int k = 0; k < 8; ++k) c = (c & 1) ? (c >> 1) ^ 0xA001u : c >> 1;
        table[i] = (uint16_t)c;
    }
}

// ===========================================================================
// Size functions

/// The value of an int that fits in signed 64 bits; false for anything else
/// (other types, or ints outside the range), without raising, so that the
/// caller can go on another way (exact integers, or the next candidate).
inline bool int64_of(PyObject *v, int64_t *out) noexcept {
    // small_int is tried first; whatever it declines falls through to the general int conversion
    // below.
    long long small;
    if (pyglue::small_int(v, &small)) [[likely]] {
        *out = small;
        return true;
    }
    if (!PyLong_Check(v)) return false;
    int overflow = 0;
    long long x = PyLong_AsLongLongAndOverflow(v, &overflow);
    // Overflow or any conversion error is cleared, so the caller only sees false and can take the
    // exact-integer path.
    if (overflow != 0 || (x == -1 && PyErr_Occurred())) {
        PyErr_Clear();
        return false;
    }
    *out = x;
    return true;
}

/// (s + a - 1) & ~(a - 1) on arbitrary-precision integers.
Ref exact_align(PyObject *s, PyObject *a) {
    // Example: s = 13, a = 8: am1 = 7, t = 20, mask = ~7 = -8, 20 & -8 = 16. On Python ints the
    // same works for a negative size: -5 gives 2 & -8 = 0.
    Ref one = Ref::steal(PyLong_FromLong(1));
    Ref am1 = Ref::steal(PyNumber_Subtract(a, one.get()));
    if (!am1) return {};
    Ref t = Ref::steal(PyNumber_Add(s, am1.get()));
    if (!t) return {};
    Ref mask = Ref::steal(PyNumber_Invert(am1.get()));
    if (!mask) return {};
    return Ref::steal(PyNumber_And(t.get(), mask.get()));
}

PyObject *fast_align_size_impl(SlabkitState *st, PyObject *s, PyObject *a) {
    int64_t si = 0, ai = 0;
    bool s_fits = int64_of(s, &si), a_fits = int64_of(a, &ai);
    // The alignment is validated before the size is looked at, so an invalid alignment raises
    // ValueError whatever the size.
    if (a_fits) {
        if (ai <= 0 || (ai & (ai - 1)) != 0) {
            PyErr_SetString(PyExc_ValueError, "Alignment must be a power of 2");
            return nullptr;
        }
        // Native path only for a non-negative size whose rounding cannot pass INT64_MAX; size 100
        // with alignment 64 returns the cached int 128. A negative or huge size with a valid
        // alignment continues to exact_align below.
        if (s_fits && si >= 0 && si <= kInt64Max - (ai - 1)) return st->size_ints.get(fast_align(si, ai));
    } else {
        // Beyond 64 bits the power-of-two test runs on exact integers.
        Ref zero = Ref::steal(PyLong_FromLong(0));
        // An alignment beyond int64 is tested on Python ints: it must be positive and a & (a - 1)
        // must be zero, as for 2**70.
        int nonpositive = PyObject_RichCompareBool(a, zero.get(), Py_LE);
        if (nonpositive < 0) return nullptr;
        int not_pow2 = 1;
        if (!nonpositive) {
            Ref one = Ref::steal(PyLong_FromLong(1));
            Ref am1 = Ref::steal(PyNumber_Subtract(a, one.get()));
            Ref both = am1 ? Ref::steal(PyNumber_And(a, am1.get())) : Ref();
            if (!both) return nullptr;
            not_pow2 = PyObject_IsTrue(both.get());
            if (not_pow2 < 0) return nullptr;
        }
        if (nonpositive || not_pow2) {
            PyErr_SetString(PyExc_ValueError, "Alignment must be a power of 2");
            return nullptr;
        }
    }
    // Reached with a valid alignment whenever the native path was not taken; null with the error
    // set if an operation fails.
    return exact_align(s, a).release();
}

// The step fast_get_bucket_size uses when none is passed; the same value as the allocator's
// default step.
constexpr int64_t kDefaultStep = 8;

/// ((s + st - 1) // st) * st on exact integers, with floor division: step 0
/// raises ZeroDivisionError. `step` is null for the default step.
PYGLUE_SLOW_PATH PyObject *exact_bucket_size(PyObject *s, PyObject *step) {
    // Keeps the int made for the default step alive until the function returns.
    Ref default_step;
    if (step == nullptr) {
        default_step = Ref::steal(PyLong_FromLongLong(kDefaultStep));
        if (!default_step) return nullptr;
        step = default_step.get();
    }
    Ref one = Ref::steal(PyLong_FromLong(1));
    // Example: s = 13, step 8: t = 20, 20 // 8 = 2, 2 * 8 = 16. Floor division also gives a result
    // for a negative step: s = 10, step -4: t = 5, 5 // -4 = -2, result 8.
    Ref t = Ref::steal(PyNumber_Add(s, step));
    if (!t) return nullptr;
    t = Ref::steal(PyNumber_Subtract(t.get(), one.get()));
    if (!t) return nullptr;
    Ref q = Ref::steal(PyNumber_FloorDivide(t.get(), step));
    if (!q) return nullptr;
    return PyNumber_Multiply(q.get(), step);
}

/// `step` is null for the default step, which then needs no int object.
inline PyObject *fast_get_bucket_size_impl(SlabkitState *state, PyObject *s, PyObject *step) {
    int64_t si = 0, sti = kDefaultStep;
    // The native path needs a non-negative size, a positive step and no overflow in size + step -
    // 1; anything else, such as a negative size, a step of 0 or below, or values beyond int64,
    // goes to the exact version.
    if (int64_of(s, &si) && (step == nullptr || int64_of(step, &sti)) && si >= 0 && sti > 0 &&
        si <= kInt64Max - (sti - 1))
        return state->size_ints.get(get_bucket_size(si, sti));
    return exact_bucket_size(s, step);
}

PyObject *fast_can_fit_aligned_impl(PyObject *bo, PyObject *bs, PyObject *asz, PyObject *al) {
    int64_t boi, bsi, aszi, ali;
    // All four must fit in int64, with non-negative offset and sizes and a positive alignment, and
    // both sums of the comparison must stay within INT64_MAX; otherwise the same comparison runs
    // on Python ints.
    if (int64_of(bo, &boi) && int64_of(bs, &bsi) && int64_of(asz, &aszi) && int64_of(al, &ali) && boi >= 0 &&
        bsi >= 0 && aszi >= 0 && ali > 0 && boi <= kInt64Max - (ali - 1)) {
        int64_t aligned = fast_align(boi, ali);
        if (aligned <= kInt64Max - aszi && boi <= kInt64Max - bsi)
            return PyBool_FromLong(can_fit_aligned(boi, bsi, aszi, ali));
    }
    // Exact path: the aligned start plus alloc_size, compared strictly with block_offset +
    // block_size; the result is whatever that comparison returns.
    Ref aligned = exact_align(bo, al);
    if (!aligned) return nullptr;
    Ref end = Ref::steal(PyNumber_Add(aligned.get(), asz));
    if (!end) return nullptr;
    Ref limit = Ref::steal(PyNumber_Add(bo, bs));
    if (!limit) return nullptr;
    return PyObject_RichCompare(end.get(), limit.get(), Py_LT);
}

enum class BitmapOp { IsSet, Set, Clear, FindFirst, Unknown };

// Maps the operation argument to a BitmapOp; anything unrecognized becomes Unknown, so the caller
// raises a single ValueError for it.
BitmapOp bitmap_op_of(SlabkitState *st, PyObject *op) {
    // Literal operation names are interned, so identity settles most calls.
    if (op == st->op_is_set) return BitmapOp::IsSet;
    if (op == st->op_set) return BitmapOp::Set;
    if (op == st->op_clear) return BitmapOp::Clear;
    if (op == st->op_find_first) return BitmapOp::FindFirst;
    // None gets no string comparison and goes straight to Unknown.
    if (op == Py_None) return BitmapOp::Unknown;
    // Equal strings that are not the interned objects, such as ones built at run time, are matched
    // by content.
    if (PyUnicode_EqualToUTF8(op, "is_set")) return BitmapOp::IsSet;
    if (PyUnicode_EqualToUTF8(op, "set")) return BitmapOp::Set;
    if (PyUnicode_EqualToUTF8(op, "clear")) return BitmapOp::Clear;
    if (PyUnicode_EqualToUTF8(op, "find_first")) return BitmapOp::FindFirst;
    return BitmapOp::Unknown;
}

PyObject *fast_bitmap_operations_impl(SlabkitState *st, uint64_t bitmap, int index, PyObject *operation) {
    BitmapOp op = bitmap_op_of(st, operation);
    switch (op) {
    case BitmapOp::Unknown:
        PyErr_Format(PyExc_ValueError, "Unknown operation: %S", operation);
        return nullptr;
    case BitmapOp::FindFirst:
        // find_first ignores index, so any index is accepted for it; an empty bitmap gives -1.
        return PyLong_FromLong(lowest_set_bit(bitmap));
    default:
        break;
    }
    if (index < 0) {
        // A negative bit position names no bit; shifting by it is meaningless.
        PyErr_Format(PyExc_ValueError, "index must not be negative, got %d", index);
        return nullptr;
    }
    // An index above 63 addresses no bit of the 64-bit map: bit is 0, so is_set returns False and
    // set or clear return the bitmap unchanged.
    uint64_t bit = index <= 63 ? uint64_t{1} << index : 0;
    switch (op) {
    // Example with bitmap 5 (binary 101): is_set at 1 is False, set at 1 gives 7, clear at 0 gives
    // 4.
    case BitmapOp::IsSet: return PyBool_FromLong((bitmap & bit) != 0);
    case BitmapOp::Set: return PyLong_FromUnsignedLongLong(bitmap | bit);
    default: return PyLong_FromUnsignedLongLong(bitmap & ~bit);
    }
}

// Thin parsers.

using FastAlignSize = pyglue::Function<"fast_align_size", "size, alignment",
    "Round size up to a multiple of alignment, which must be a power of 2.">;

// Each argument is converted through IndexArg before the next one; the first failed conversion
// returns null.
PyObject *fast_align_size(PyObject *module, const FastAlignSize::Args &a) {
    pyglue::IndexArg s(module, a[0]);
    if (!s) return nullptr;
    pyglue::IndexArg al(module, a[1]);
    if (!al) return nullptr;
    return fast_align_size_impl(get_state(module), s.get(), al.get());
}

using FastGetBucketSize = pyglue::Function<"fast_get_bucket_size", "size, step=8",
    "Round size up to a multiple of step.">;

PyObject *fast_get_bucket_size(PyObject *module, const FastGetBucketSize::Args &a) {
    pyglue::IndexArg s(module, a[0]);
    if (!s) return nullptr;
    // An omitted step stays null, so the default step needs no int object.
    if (a[1] == nullptr) return fast_get_bucket_size_impl(get_state(module), s.get(), nullptr);
    pyglue::IndexArg st(module, a[1]);
    if (!st) return nullptr;
    return fast_get_bucket_size_impl(get_state(module), s.get(), st.get());
}

using FastCanFitAligned = pyglue::Function<"fast_can_fit_aligned", "block_offset, block_size, alloc_size, alignment",
    "Whether alloc_size bytes at the aligned start end strictly inside the block.">;

PyObject *fast_can_fit_aligned(PyObject *module, const FastCanFitAligned::Args &a) {
    pyglue::IndexArg bo(module, a[0]);
    if (!bo) return nullptr;
    pyglue::IndexArg bs(module, a[1]);
    if (!bs) return nullptr;
    pyglue::IndexArg asz(module, a[2]);
    if (!asz) return nullptr;
    pyglue::IndexArg al(module, a[3]);
    if (!al) return nullptr;
    return fast_can_fit_aligned_impl(bo.get(), bs.get(), asz.get(), al.get());
}

using FastBitmapOperations = pyglue::Function<"fast_bitmap_operations", "bitmap, index, operation",
    "Apply \"is_set\", \"set\", \"clear\" or \"find_first\" to a 64-bit bitmap.">;

PyObject *fast_bitmap_operations(PyObject *module, const FastBitmapOperations::Args &a) {
    uint64_t bitmap;
    int index;
    // The bitmap must fit in an unsigned 64-bit value and the index in a C int; the operation is
    // checked against str before dispatch.
    if (!pyglue::as_uint64(a[0], &bitmap) || !pyglue::as_int(a[1], &index)) return nullptr;
    if (!pyglue::check_exact(a[2], &PyUnicode_Type, "operation", true)) return nullptr;
    return fast_bitmap_operations_impl(get_state(module), bitmap, index, a[2]);
}

// ===========================================================================
// Construction

// An allocator or a header is built by one create(type, args) function from
// the arguments bound to its declared parameters: calls of exactly the type
// come through the vectorcall constructor, Python subclasses through tp_new.
using Create = PyObject *(*)(PyTypeObject *, PyObject *const *);

// tp_new path: binds the positional tuple and keyword dict to Decl's signature, leaving an omitted
// optional parameter null, then calls create with the actual type.
template <class Decl, Create create>
PyObject *construct_new(PyTypeObject *type, PyObject *args, PyObject *kwargs) {
    // One slot per declared parameter.
    PyObject *a[Decl::arity];
    return pyglue::bind_tuple(Decl::sig, args, kwargs, a) ? create(type, a) : nullptr;
}

// Binds the argument vector and keyword names the same way, without building a tuple or dict.
template <class Decl, Create create>
PyObject *construct_vectorcall(PyObject *type, PyObject *const *args, size_t nargsf, PyObject *kwnames) {
    PyObject *a[Decl::arity];
    return pyglue::bind(Decl::sig, args, PyVectorcall_NARGS(nargsf), kwnames, a) ? create((PyTypeObject *)type, a)
                                                                                 : nullptr;
}

// ===========================================================================
// FastBucketAllocator

struct BucketAllocator {
    PyObject_HEAD
    int64_t bucket_size_step;
    // Classes from step up to this value form the first range; the second range starts at
    // small_block_max + step.
    int64_t small_block_max;
    // Upper end of the second range; a size above both maxima has no class.
    int64_t medium_block_max;
    PyObject *bucketed_free_lists;  // dict: size class -> list of offsets
    // Lock made through the module's threading, taken only through allocator_section.
    PyObject *lock;
    pyglue::OwnerMark lock_owner;
};

/// The allocator's lock over a section that runs no Python code.
pyglue::HeldLock allocator_section(SlabkitState *st, BucketAllocator *self) noexcept {
    // Callers treat a falsy guard as failure and return null; the section ends when the guard goes
    // out of scope.
    return {st->locks, self->lock, self->lock_owner,
            "FastBucketAllocator was called back while this thread holds its lock", pyglue::Section::native_only};
}

// Native class lookup, also handed out through the C API: -1 above both maxima or when no class
// can be computed. With the defaults (8, 256, 4096), 300 gives 304, 5000 gives -1, and 0 gives 0,
// which callers treat like no class.
int64_t get_bucket_size_fast(PyObject *op, int64_t size) {
    auto *self = (BucketAllocator *)op;
    if (size > self->medium_block_max && size > self->small_block_max) return -1;
    int64_t step = self->bucket_size_step;
    // Only a positive step defines classes; the rounding must not overflow.
    if (step <= 0 || size > kInt64Max - (step - 1)) return -1;
    return get_bucket_size(size, step);
}

/// The list filed under `bucket_size`, borrowed, or null when the class does
/// not exist. Only running out of memory for the key raises (null with the
/// error set); the lookup itself runs no Python code, the keys being ints.
PyObject *bucket_list(BucketAllocator *self, int64_t bucket_size) {
    Ref key = Ref::steal(PyLong_FromLongLong(bucket_size));
    if (!key) return nullptr;
    PyObject *list = PyDict_GetItemWithError(self->bucketed_free_lists, key.get());
    // A value that is not exactly a list is treated as a missing class.
    return list != nullptr && PyList_CheckExact(list) ? list : nullptr;
}

/// Whether `size` bytes fit in the filed block (offset, block_size) once its
/// start is aligned. Sums that would leave the signed 64-bit range mean the
/// allocation cannot be placed, so they count as not fitting.
bool aligned_fit(int64_t offset, int64_t block_size, int64_t size, int64_t alignment) {
    int64_t t, end;
    // Example: offset 10, block 32, size 16, alignment 8: t = 17, aligned 16, end 32 <= 42, so it
    // fits; unlike can_fit_aligned, ending exactly at the block's end counts as fitting.
    if (__builtin_add_overflow(offset, alignment, &t) || __builtin_sub_overflow(t, 1, &t)) return false;
    // The mask is computed on unsigned values so that negating alignment cannot overflow.
    int64_t aligned = (int64_t)((uint64_t)t & (0 - (uint64_t)alignment));
    if (__builtin_add_overflow(aligned, size, &end)) return false;
    // The limit is summed in 128 bits, so offset + block_size cannot wrap.
    return (__int128)end <= (__int128)offset + block_size;
}

/// Number of values of range(start, last + 1, step) for a positive step.
unsigned __int128 range_length(int64_t start, int64_t last, int64_t step) {
    // Example: range(8, 257, 8) gives (256 - 8) / 8 + 1 = 32 values; the 128-bit difference keeps
    // last - start exact over the whole int64 range.
    if (last < start) return 0;
    return ((unsigned __int128)((__int128)last - start)) / (uint64_t)step + 1;
}

/// What one size class costs at most while the classes are created: its key
/// (an int object), its empty list, and its share of the dict's tables,
/// including the moment the dict grows and holds its old and new table at
/// once (measured: 124 to 166 bytes, depending on where the last growth fell).
constexpr uint64_t kBytesPerClass = 176;

/// Below this, a refusal by the allocator comes quickly enough by itself.
constexpr uint64_t kCheckLimitsAbove = uint64_t{64} << 20;

/// `limit - used` without wrapping (0 when already over the limit).
inline unsigned __int128 headroom(unsigned __int128 limit, unsigned __int128 used) {
    // Example: limit 100, used 30 gives 70; used 120 gives 0, never a wrapped huge value.
    return used < limit ? limit - used : 0;
}

/// Pages of the process's address space and data segment (/proc/self/statm).
bool process_pages(unsigned long long *total, unsigned long long *data) {
    // The first six statm fields are read; only the first (total) and the sixth (data) are used,
    // both counted in pages.
    FILE *f = std::fopen("/proc/self/statm", "r");
    if (f == nullptr) return false;
    unsigned long long resident, shared, text, lib;
    int n = std::fscanf(f, "%llu %llu %llu %llu %llu %llu", total, &resident, &shared, &text, &lib, data);
    std::fclose(f);
    // A short or unreadable file gives false, and memory_headroom then skips both rlimit checks.
    return n == 6;
}

/// One number from a file; false for "max", a missing file or junk.
bool read_number(const char *path, unsigned long long *value) {
    FILE *f = std::fopen(path, "r");
    if (f == nullptr) return false;
    int n = std::fscanf(f, "%llu", value);
    std::fclose(f);
    return n == 1;
}

/// The smallest memory headroom any cgroup v2 ancestor of this process
/// allows (memory.max - memory.current); `limit` is left alone when none sets
/// one. Fixed buffers: nothing here may fail by running out of memory.
void cgroup_headroom(unsigned __int128 *limit) {
    static constexpr char kRoot[] = "/sys/fs/cgroup";
    // Starts as the mount point; the process's group path is appended to it.
    char dir[4096];
    std::memcpy(dir, kRoot, sizeof kRoot);
    size_t len = sizeof kRoot - 1;
    FILE *f = std::fopen("/proc/self/cgroup", "r");
    if (f == nullptr) return;
    char line[4096];
    bool found = false;
    while (!found && std::fgets(line, sizeof line, f) != nullptr) {
        // Only the unified hierarchy's line, "0::/path", is used; lines with other hierarchy ids
        // are skipped.
        if (std::strncmp(line, "0::/", 4) != 0) continue;
        // line + 3 points at the path's leading slash; the newline is cut off.
        size_t n = std::strcspn(line + 3, "\r\n");
        if (len + n >= sizeof dir - 32) break;  // room for "/memory.current"
        std::memcpy(dir + len, line + 3, n);
        len += n;
        found = true;
    }
    std::fclose(f);
    if (!found) return;
    while (len > 0 && dir[len - 1] == '/') --len;  // the root group is "/"
    // Walks from the process's group up to the mount point, so every ancestor's memory.max counts:
    // for path /a/b it reads /sys/fs/cgroup/a/b, then /sys/fs/cgroup/a, then /sys/fs/cgroup
    // itself.
    for (;;) {
        char path[4096];
        unsigned long long max, current = 0;
        std::snprintf(path, sizeof path, "%.*s/memory.max", (int)len, dir);
        if (read_number(path, &max)) {
            std::snprintf(path, sizeof path, "%.*s/memory.current", (int)len, dir);
            // A missing memory.current leaves current at 0, so the whole of memory.max counts as
            // headroom.
            read_number(path, &current);
            *limit = std::min(*limit, headroom(max, current));
        }
        // At the mount point itself the walk ends once its files are read.
        if (len <= sizeof kRoot - 1) break;
        while (len > sizeof kRoot - 1 && dir[len - 1] != '/') --len;  // up one group
        // Drops the slash that stood before the removed group name.
        --len;
    }
}

/// The memory this process may still take: the least of physical memory,
/// what its address-space and data limits leave, and what its cgroups leave.
/// Unknown limits do not count.
unsigned __int128 memory_headroom() {
    // Starts unbounded; each known limit can only lower it.
    unsigned __int128 limit = ~(unsigned __int128)0;
    long pages = sysconf(_SC_PHYS_PAGES), page_size = sysconf(_SC_PAGESIZE);
    // Physical memory as pages times page size, computed in 128 bits.
    if (pages > 0 && page_size > 0) limit = (unsigned __int128)pages * (unsigned __int128)page_size;
    unsigned long long total_pages = 0, data_pages = 0;
    // The rlimits are compared with current usage, so both checks need statm and a known page
    // size.
    bool known = page_size > 0 && process_pages(&total_pages, &data_pages);
    struct rlimit rl;
    if (known && getrlimit(RLIMIT_AS, &rl) == 0 && rl.rlim_cur != RLIM_INFINITY)
        limit = std::min(limit, headroom(rl.rlim_cur, (unsigned __int128)total_pages * page_size));
    if (known && getrlimit(RLIMIT_DATA, &rl) == 0 && rl.rlim_cur != RLIM_INFINITY)
        limit = std::min(limit, headroom(rl.rlim_cur, (unsigned __int128)data_pages * page_size));
    cgroup_headroom(&limit);
    return limit;
}

/// Every class is created up front, so limits far above the step can ask for
/// more classes than the process may hold. Those are refused at once with
/// MemoryError, before any memory is touched, instead of filling memory on the
/// way to the same failure (or, in a container, being killed by the kernel).
bool classes_fit_in_memory(unsigned __int128 classes) {
    // With the defaults, 32 + 480 = 512 classes need 90112 bytes, far below kCheckLimitsAbove, so
    // no file is read; the product stays well within 128 bits.
    unsigned __int128 need = classes * kBytesPerClass;
    // Short-circuit: memory_headroom, which reads /proc and cgroup files, runs only for large
    // requests.
    return need <= kCheckLimitsAbove || need <= memory_headroom();
}

int init_buckets_impl(BucketAllocator *self) {
    // The dict is null after bucket_allocator_clear, or before create has stored it.
    if (self->bucketed_free_lists == nullptr) {
        PyErr_SetString(PyExc_RuntimeError, "object used before it was fully built or after it was cleared");
        return -1;
    }
    int64_t step = self->bucket_size_step;
    // A step of 0 would keep size from ever advancing in file_range, so it is refused here.
    if (step == 0) {
        PyErr_SetString(PyExc_ValueError, "range() arg 3 must not be zero");
        return -1;
    }
    // A negative step files no classes.
    if (step < 0) return 0;
    {
        // Counted before any list is made, so a refusal leaves the dict untouched: range(step,
        // small + 1, step) plus range(small + step, medium + 1, step).
        unsigned __int128 classes = range_length(step, self->small_block_max, step);
        int64_t second_start;
        // When small_block_max + step overflows there is no second range, matching the early
        // return below.
        if (!__builtin_add_overflow(self->small_block_max, step, &second_start))
            classes += range_length(second_start, self->medium_block_max, step);
        if (!classes_fit_in_memory(classes)) {
            PyErr_Format(PyExc_MemoryError,
                         "FastBucketAllocator: %llu size classes (step %lld up to %lld) do not fit in memory",
                         (unsigned long long)(classes > UINT64_MAX ? UINT64_MAX : (uint64_t)classes), (long long)step,
                         (long long)(self->medium_block_max > self->small_block_max ? self->medium_block_max
                                                                                     : self->small_block_max));
            return -1;
        }
    }
    // Files one empty list for each key start, start + step, ... up to last; a key already present
    // gets a fresh empty list, dropping the offsets filed under it.
    auto file_range = [&](int64_t start, int64_t last) -> int {
        for (int64_t size = start; size <= last;) {
            Ref key = Ref::steal(PyLong_FromLongLong(size));
            Ref list = Ref::steal(PyList_New(0));
            if (!key || !list || PyDict_SetItem(self->bucketed_free_lists, key.get(), list.get()) < 0) return -1;
            // Stops instead of wrapping once the next key would pass INT64_MAX.
            if (__builtin_add_overflow(size, step, &size)) break;
        }
        return 0;
    };
    if (file_range(step, self->small_block_max) < 0) return -1;
    int64_t second;
    if (__builtin_add_overflow(self->small_block_max, step, &second)) return 0;
    return file_range(second, self->medium_block_max);
}

using InitBuckets = pyglue::Method<"_init_buckets", "", "Create an empty free list for every size class.">;

// The constructor reaches this through a method lookup, so a subclass may override it.
PyObject *bucket_allocator_init_buckets(PyObject *op, PyObject *) {
    if (init_buckets_impl((BucketAllocator *)op) < 0) return nullptr;
    Py_RETURN_NONE;
}

PyObject *add_to_bucket_impl(SlabkitState *st, BucketAllocator *self, int64_t offset, int64_t size) {
    int64_t bucket = get_bucket_size_fast((PyObject *)self, size);
    // Only a size that is itself a class is filed: with step 8, size 24 is filed under 24, while
    // size 20 rounds to 24, differs, and returns False.
    if (bucket <= 0 || size != bucket) Py_RETURN_FALSE;
    // The offset's int is made before the lock is taken, so a MemoryError here leaves the lock
    // untouched.
    Ref off = Ref::steal(PyLong_FromLongLong(offset));
    if (!off) return nullptr;
    auto guard = allocator_section(st, self);
    if (!guard) return nullptr;
    PyObject *list = bucket_list(self, bucket);
    // A key with no list, one the ranges did not produce, returns False; only an error from making
    // the key propagates.
    if (list == nullptr) return PyErr_Occurred() ? nullptr : Py_NewRef(Py_False);
    if (PyList_Append(list, off.get()) < 0) return nullptr;
    Py_RETURN_TRUE;
}

/// Remove and return the last offset of `list` (a new reference).
PyObject *pop_last(PyObject *list) {
    // Precondition: the list is non-empty.
    Py_ssize_t n = PyList_GET_SIZE(list);
    // The item gets its own reference before the slice removal drops the list's.
    PyObject *item = Py_NewRef(PyList_GET_ITEM(list, n - 1));
    if (PyList_SetSlice(list, n - 1, n, nullptr) < 0) {
        Py_DECREF(item);
        return nullptr;
    }
    return item;
}

PyObject *remove_from_bucket_impl(SlabkitState *st, BucketAllocator *self, int64_t size) {
    int64_t bucket = get_bucket_size_fast((PyObject *)self, size);
    // No class gives None, the same as an empty list.
    if (bucket <= 0) Py_RETURN_NONE;
    auto guard = allocator_section(st, self);
    if (!guard) return nullptr;
    PyObject *list = bucket_list(self, bucket);
    if (list == nullptr && PyErr_Occurred()) return nullptr;
    if (list == nullptr || PyList_GET_SIZE(list) == 0) Py_RETURN_NONE;
    // The lists work as stacks: add_to_bucket appends and this takes the last, so the most
    // recently filed offset comes back first.
    return pop_last(list);
}

/// Offset stored last in a class list, as a native value.
bool last_offset(PyObject *list, int64_t *offset) {
    Py_ssize_t n = PyList_GET_SIZE(list);
    if (n == 0) return false;
    // An item outside int64 gives false, so its class is passed over.
    return int64_of(PyList_GET_ITEM(list, n - 1), offset);
}

PyObject *find_best_fit_bucket_impl(SlabkitState *st, BucketAllocator *self, int64_t size, int64_t alignment) {
    int64_t bucket = get_bucket_size_fast((PyObject *)self, size);
    if (bucket <= 0) Py_RETURN_NONE;
    auto guard = allocator_section(st, self);
    if (!guard) return nullptr;
    // Taking the last offset and putting it back when it does not fit leaves
    // the list as it was, so a candidate is only looked at, never moved.
    int64_t offset;
    PyObject *list = bucket_list(self, bucket);
    if (list == nullptr && PyErr_Occurred()) return nullptr;
    // Fast case: the newest offset of the exact class; only that last offset is tested, not the
    // rest of the list.
    if (list != nullptr && last_offset(list, &offset) && aligned_fit(offset, bucket, size, alignment))
        return pop_last(list);
    // The candidate classes, sorted. The array comes from the interpreter's
    // allocator, so running out of memory is a MemoryError (the lock guard
    // releases the lock), never a C++ exception crossing the interpreter.
    Py_ssize_t capacity = PyDict_GET_SIZE(self->bucketed_free_lists);
    int64_t *keys = PyMem_New(int64_t, capacity > 0 ? capacity : 1);
    if (keys == nullptr) return PyErr_NoMemory();
    Py_ssize_t count = 0, pos = 0;
    PyObject *key, *value;
    // Keeps only classes at least as large as the requested one with a non-empty list; the exact
    // class is included again.
    while (count < capacity && PyDict_Next(self->bucketed_free_lists, &pos, &key, &value)) {
        int64_t k;
        if (int64_of(key, &k) && k >= bucket && PyList_CheckExact(value) && PyList_GET_SIZE(value) > 0)
            keys[count++] = k;
    }
    // Ascending order makes the first fitting class the smallest one that fits.
    std::sort(keys, keys + count);
    PyObject *found = nullptr;
    // Example: size 20, alignment 16, step 8: class 24's last offset 8 aligns to 16 and would end
    // at 36, past 32; class 32's last offset 40 aligns to 48 and ends at 68 <= 72, so 40 is popped
    // and returned.
    for (Py_ssize_t i = 0; i < count && found == nullptr; ++i) {
        list = bucket_list(self, keys[i]);
        if (list == nullptr && PyErr_Occurred()) break;
        if (list != nullptr && last_offset(list, &offset) && aligned_fit(offset, keys[i], size, alignment)) {
            found = pop_last(list);
            if (found == nullptr) break;
        }
    }
    // The array must be freed on every path, so the error state is recorded first and acted on
    // afterwards.
    bool failed = found == nullptr && PyErr_Occurred();
    PyMem_Free(keys);
    if (failed) return nullptr;
    return found != nullptr ? found : Py_NewRef(Py_None);
}

using AddToBucket = pyglue::Method<"add_to_bucket", "offset, size",
    "File a freed block's offset under its size class. Only a block whose size\n"
    "is exactly a class is filed; returns whether it was.">;

PyObject *bucket_allocator_add_to_bucket(PyObject *self, PyTypeObject *cls, const AddToBucket::Args &a) {
    int64_t offset, size;
    // Both values must fit in int64; a conversion error returns before any lock is taken.
    if (!pyglue::as_int64(a[0], &offset) || !pyglue::as_int64(a[1], &size))
        return nullptr;
    return add_to_bucket_impl(state_of_type(cls), (BucketAllocator *)self, offset, size);
}

using RemoveFromBucket = pyglue::Method<"remove_from_bucket", "size",
    "Take the most recently filed offset of size's class, or None.">;

PyObject *bucket_allocator_remove_from_bucket(PyObject *self, PyTypeObject *cls, const RemoveFromBucket::Args &a) {
    int64_t size;
    if (!pyglue::as_int64(a[0], &size))
        return nullptr;
    return remove_from_bucket_impl(state_of_type(cls), (BucketAllocator *)self, size);
}

using FindBestFitBucket = pyglue::Method<"find_best_fit_bucket", "size, alignment",
    "Take a filed offset at which size bytes fit once aligned: the exact class\n"
    "first, then every larger class in ascending order. The offset is returned\n"
    "unaligned; None when no filed block fits.">;

PyObject *bucket_allocator_find_best_fit_bucket(PyObject *self, PyTypeObject *cls, const FindBestFitBucket::Args &a) {
    int64_t size, alignment;
    if (!pyglue::as_int64(a[0], &size) || !pyglue::as_int64(a[1], &alignment))
        return nullptr;
    return find_best_fit_bucket_impl(state_of_type(cls), (BucketAllocator *)self, size, alignment);
}

using FastBucketAllocator = pyglue::Type<"FastBucketAllocator",
    "bucket_size_step=8, small_block_max=256, medium_block_max=4096", "Size-class free lists of pool offsets.">;

PyObject *bucket_allocator_create(PyTypeObject *type, PyObject *const *a) {
    // Defaults for parameters the call omitted; each passed argument overwrites its slot.
    int64_t limits[3] = {8, 256, 4096};
    for (int i = 0; i < 3; ++i)
        if (a[i] != nullptr && !pyglue::as_int64(a[i], &limits[i])) return nullptr;
    if (limits[0] < 0) {
        // A negative step would make every size-class computation meaningless.
        PyErr_Format(PyExc_ValueError, "bucket_size_step must not be negative, got %lld", (long long)limits[0]);
        return nullptr;
    }
    // Works for a Python subclass too, since the lookup follows the type's bases to the defining
    // module.
    PyObject *module = PyType_GetModuleByDef(type, &module_def);
    if (module == nullptr) return nullptr;
    // The lock comes from the module's `threading`, which runs Python code
    // that could reach a new allocator through the collector: it is made
    // first, and the allocator only exists once it is complete. Only then
    // does _init_buckets run (a subclass's override sees a whole object).
    Ref lock = pyglue::new_threading_lock(module);
    if (!lock) return nullptr;
    Ref lists = Ref::steal(PyDict_New());
    if (!lists) return nullptr;
    // tp_alloc zero-fills the object, so its pointers stay null until set below.
    Ref obj = Ref::steal(type->tp_alloc(type, 0));
    if (!obj) return nullptr;
    auto *self = (BucketAllocator *)obj.get();
    self->bucket_size_step = limits[0];
    self->small_block_max = limits[1];
    self->medium_block_max = limits[2];
    self->bucketed_free_lists = lists.release();
    self->lock = lock.release();
    // If _init_buckets raises, dropping obj deallocates the allocator, which releases the dict and
    // lock it now owns.
    Ref r = Ref::steal(PyObject_CallMethodNoArgs(obj.get(), get_state(module)->str_init_buckets));
    if (!r) return nullptr;
    return obj.release();
}

int bucket_allocator_traverse(PyObject *op, visitproc visit, void *arg) {
    auto *self = (BucketAllocator *)op;
    // A heap-type instance holds a reference to its type, which the collector must see.
    Py_VISIT(Py_TYPE(op));
    Py_VISIT(self->bucketed_free_lists);
    Py_VISIT(self->lock);
    return 0;
}

int bucket_allocator_clear(PyObject *op) {
    auto *self = (BucketAllocator *)op;
    Py_CLEAR(self->bucketed_free_lists);
    Py_CLEAR(self->lock);
    return 0;
}

void bucket_allocator_dealloc(PyObject *op) {
    // Untracked before clearing, so the collector never visits a half-cleared object.
    PyObject_GC_UnTrack(op);
    bucket_allocator_clear(op);
    pyglue::free_instance(op);
}

PyMethodDef bucket_allocator_methods[] = {
    InitBuckets::entry(bucket_allocator_init_buckets),
    AddToBucket::entry<bucket_allocator_add_to_bucket>(),
    RemoveFromBucket::entry<bucket_allocator_remove_from_bucket>(),
    FindBestFitBucket::entry<bucket_allocator_find_best_fit_bucket>(),
    PYGLUE_NO_PICKLE_METHODS,
    {nullptr, nullptr, 0, nullptr},
};

// tp_new serves Python subclasses; exec_module installs the vectorcall constructor for direct
// calls of the exact type.
PyType_Slot bucket_allocator_slots[] = {
    {Py_tp_doc, (void *)FastBucketAllocator::doc},
    {Py_tp_new, (void *)construct_new<FastBucketAllocator, bucket_allocator_create>},
    {Py_tp_dealloc, (void *)bucket_allocator_dealloc},
    {Py_tp_traverse, (void *)bucket_allocator_traverse},
    {Py_tp_clear, (void *)bucket_allocator_clear},
    {Py_tp_methods, bucket_allocator_methods},
    {0, nullptr},
};

// BASETYPE allows the subclasses that construct_new serves; HAVE_GC matches the traverse and clear
// slots.
PyType_Spec bucket_allocator_spec = {
    .name = "velmora.memory.slabkit.FastBucketAllocator",
    .basicsize = sizeof(BucketAllocator),
    .itemsize = 0,
    .flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_IMMUTABLETYPE,
    .slots = bucket_allocator_slots,
};

// ===========================================================================
// FastSlabHeaderOps

struct SlabHeaderOps {
    PyObject_HEAD
    FastSlabHeader header;
    // Number of objects in the slab; deallocate_object compares the bitmap with full_bitmap of it
    // to clear the in-use flag.
    int32_t objects_per_slab;
    const uint16_t *crc16_table;  // the module's table; the module outlives its instances through the type
};

SlabHeaderOps *as_header(PyObject *op) { return (SlabHeaderOps *)op; }

uint16_t crc16_update(const uint16_t *table, uint16_t crc, uint8_t byte) {
    // Table-driven step for one byte: the low byte of crc xor the input selects the entry, which
    // is xored with crc shifted right by 8.
    return (uint16_t)((crc >> 8) ^ table[(crc ^ byte) & 0xFF]);
}

uint16_t checksum_of(const uint16_t *table, const FastSlabHeader &h) {
    // Starts from 0xFFFF with no final xor and covers every field but crc, in stored byte order:
    // index, flags, epoch little-endian, then the bitmap little-endian.
    uint16_t crc = 0xFFFF;
    crc = crc16_update(table, crc, h.size_class_index);
    crc = crc16_update(table, crc, h.flags);
    for (int i = 0; i < 4; ++i) crc = crc16_update(table, crc, (uint8_t)(h.epoch >> (8 * i)));
    for (int i = 0; i < 8; ++i) crc = crc16_update(table, crc, (uint8_t)(h.free_bitmap >> (8 * i)));
    return crc;
}

int is_object_free(PyObject *op, int32_t index) {
    // Indices outside 0..63 report not free instead of shifting by an invalid count.
    if (index < 0 || index > 63) return 0;
    return (as_header(op)->header.free_bitmap >> index) & 1;
}

void allocate_object(PyObject *op, int32_t index) {
    FastSlabHeader &h = as_header(op)->header;
    // An out-of-range index changes no bit but still sets the flag and bumps the epoch.
    if (index >= 0 && index <= 63) h.free_bitmap &= ~(uint64_t{1} << index);
    h.flags |= kFlagInUse;
    h.epoch += 1;
}

void deallocate_object(PyObject *op, int32_t index) {
    SlabHeaderOps *self = as_header(op);
    FastSlabHeader &h = self->header;
    if (index >= 0 && index <= 63) h.free_bitmap |= uint64_t{1} << index;
    h.epoch += 1;
    // Example with 4 objects: the in-use flag is cleared only once the bitmap is back to 0xF.
    if (self->objects_per_slab >= 0 && h.free_bitmap == full_bitmap(self->objects_per_slab)) h.flags &= ~kFlagInUse;
}

// Lowest free index; -1 when no bit is set.
int32_t find_free_object(PyObject *op) { return lowest_set_bit(as_header(op)->header.free_bitmap); }

// Computes the checksum without storing it, unlike pack_header.
uint16_t compute_checksum(PyObject *op) {
    SlabHeaderOps *self = as_header(op);
    return checksum_of(self->crc16_table, self->header);
}

void store_le(unsigned char *p, uint64_t v, int n) {
    // Writes the low n bytes of v, least significant first.
    for (int i = 0; i < n; ++i) p[i] = (unsigned char)(v >> (8 * i));
}

uint64_t load_le(const unsigned char *p, int n) {
    uint64_t v = 0;
    for (int i = 0; i < n; ++i) v |= (uint64_t)p[i] << (8 * i);
    return v;
}

using PackHeader = pyglue::Method<"pack_header", "", "Refresh the checksum and return the 16-byte stored header.">;

PyObject *slab_header_pack_header(PyObject *op, PyObject *) {
    FastSlabHeader &h = as_header(op)->header;
    // The object's crc field is overwritten, so the stored form always carries the checksum of the
    // current fields.
    h.crc = compute_checksum(op);
    unsigned char buf[kHeaderSize];
    // Bytes 0, 1, 2-5, 6-7 and 8-15 follow the module's _SLAB_HEADER_FORMAT "<BBLHQ" for the
    // struct module: little-endian with no padding.
    buf[0] = h.size_class_index;
    buf[1] = h.flags;
    store_le(buf + 2, h.epoch, 4);
    store_le(buf + 6, h.crc, 2);
    store_le(buf + 8, h.free_bitmap, 8);
    return PyBytes_FromStringAndSize((const char *)buf, kHeaderSize);
}

PyObject *unpack_header_impl(SlabkitState *st, SlabHeaderOps *self, PyObject *data) {
    // None can reach here and is refused through raise_no_len, before its size is read.
    if (data == Py_None) {
        pyglue::raise_no_len(data);
        return nullptr;
    }
    // data is an exact bytes object here, so its size is read without a check.
    Py_ssize_t len = PyBytes_GET_SIZE(data);
    if (len != kHeaderSize) {
        PyErr_Format(PyExc_ValueError, "Header data must be %zd bytes, got %zd", kHeaderSize, len);
        return nullptr;
    }
    const unsigned char *p = (const unsigned char *)PyBytes_AS_STRING(data);
    FastSlabHeader &h = self->header;
    h.size_class_index = p[0];
    h.flags = p[1];
    // All fields are loaded first; the checksum is then computed over the loaded values.
    h.epoch = (uint32_t)load_le(p + 2, 4);
    uint16_t stored_crc = (uint16_t)load_le(p + 6, 2);
    h.free_bitmap = load_le(p + 8, 8);
    uint16_t computed_crc = checksum_of(self->crc16_table, h);
    // A mismatch keeps the loaded fields, sets kFlagCorrupt and logs a warning; only failing to
    // build or log the message raises.
    if (stored_crc != computed_crc) {
        h.flags |= kFlagCorrupt;
        Ref msg = Ref::steal(PyUnicode_FromFormat("Header corruption detected: stored=%04x, computed=%04x",
                                                  (unsigned)stored_crc, (unsigned)computed_crc));
        if (!msg || !pyglue::log(st->logger, "warning", msg.get())) return nullptr;
    }
    Py_RETURN_NONE;
}

using UnpackHeader = pyglue::Method<"unpack_header", "data",
    "Load a 16-byte stored header. A checksum mismatch sets flag 0x80 and logs a\n"
    "warning; it does not raise.">;

PyObject *slab_header_unpack_header(PyObject *self, PyTypeObject *cls, const UnpackHeader::Args &a) {
    if (!pyglue::check_exact(a[0], &PyBytes_Type, "data", true))
        return nullptr;
    return unpack_header_impl(state_of_type(cls), as_header(self), a[0]);
}

/// Object index of the py_ methods: a C int, and never negative, because a
/// negative index names no object of the slab.
bool object_index_arg(const pyglue::Signature<1> &sig, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames,
                      int32_t *index) {
    PyObject *a[1];
    int v;
    // as_int limits the value to a C int; indices above 63 pass and then change no bit.
    if (!pyglue::bind(sig, args, nargs, kwnames, a) || !pyglue::as_int(a[0], &v)) return false;
    if (v < 0) {
        PyErr_Format(PyExc_ValueError, "object_index must not be negative, got %d", v);
        return false;
    }
    *index = v;
    return true;
}

using PyIsObjectFree = pyglue::Method<"py_is_object_free", "object_index", "Whether the object is marked free.">;

PyObject *slab_header_py_is_object_free(PyObject *self, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames) {
    int32_t index;
    if (!object_index_arg(PyIsObjectFree::sig, args, nargs, kwnames, &index)) return nullptr;
    return PyBool_FromLong(is_object_free(self, index));
}

using PyAllocateObjectAt = pyglue::Method<"py_allocate_object_at", "object_index", "Mark the object allocated.">;

PyObject *slab_header_py_allocate_object_at(PyObject *self, PyObject *const *args, Py_ssize_t nargs,
                                            PyObject *kwnames) {
    int32_t index;
    if (!object_index_arg(PyAllocateObjectAt::sig, args, nargs, kwnames, &index)) return nullptr;
    allocate_object(self, index);
    Py_RETURN_NONE;
}

using PyDeallocateObjectAt = pyglue::Method<"py_deallocate_object_at", "object_index", "Mark the object free.">;

PyObject *slab_header_py_deallocate_object_at(PyObject *self, PyObject *const *args, Py_ssize_t nargs,
                                              PyObject *kwnames) {
    int32_t index;
    if (!object_index_arg(PyDeallocateObjectAt::sig, args, nargs, kwnames, &index)) return nullptr;
    deallocate_object(self, index);
    Py_RETURN_NONE;
}

using PyFindFreeObject =
    pyglue::Method<"py_find_free_object", "", "Lowest free object index, or -1 when none is free.">;

PyObject *slab_header_py_find_free_object(PyObject *self, PyObject *) {
    return PyLong_FromLong(find_free_object(self));
}

using FastSlabHeaderOps = pyglue::Type<"FastSlabHeaderOps", "size_class_index, objects_per_slab",
    "The 16-byte slab header with its CRC-16 and object bitmap.">;

PyObject *slab_header_create(PyTypeObject *type, PyObject *const *a) {
    int32_t size_class_index, objects_per_slab;
    // Both must fit in int32; size_class_index is later cut to its low byte, so 300 is stored as
    // 44.
    if (!pyglue::as_int32_t(a[0], &size_class_index) || !pyglue::as_int32_t(a[1], &objects_per_slab)) return nullptr;
    if (objects_per_slab < 0) {
        // The all-free bitmap is (1 << objects_per_slab) - 1: a negative count has none.
        PyErr_Format(PyExc_ValueError, "objects_per_slab must not be negative, got %d", (int)objects_per_slab);
        return nullptr;
    }
    SlabkitState *st = pyglue::state_by_def<SlabkitState>(type, &module_def);
    if (st == nullptr) return nullptr;
    PyObject *obj = type->tp_alloc(type, 0);
    if (obj == nullptr) return nullptr;
    SlabHeaderOps *self = as_header(obj);
    // Flags, epoch and crc start at 0 and every object is free: 10 objects give bitmap 0x3FF.
    self->header = FastSlabHeader{(uint8_t)(size_class_index & 0xFF), 0, 0, 0, full_bitmap(objects_per_slab)};
    self->objects_per_slab = objects_per_slab;
    // Only the table's address is kept, so the checksum needs no module lookup.
    self->crc16_table = st->crc16_table;
    return obj;
}

int slab_header_traverse(PyObject *op, visitproc visit, void *arg) {
    // The header owns no Python objects; only its type reference is visited.
    Py_VISIT(Py_TYPE(op));
    return 0;
}

void slab_header_dealloc(PyObject *op) {
    PyObject_GC_UnTrack(op);
    pyglue::free_instance(op);
}

PyMethodDef slab_header_methods[] = {
    PackHeader::entry(slab_header_pack_header),
    UnpackHeader::entry<slab_header_unpack_header>(),
    PyIsObjectFree::entry(slab_header_py_is_object_free),
    PyFindFreeObject::entry(slab_header_py_find_free_object),
    PyAllocateObjectAt::entry(slab_header_py_allocate_object_at),
    PyDeallocateObjectAt::entry(slab_header_py_deallocate_object_at),
    PYGLUE_NO_PICKLE_METHODS,
    {nullptr, nullptr, 0, nullptr},
};

PyType_Slot slab_header_slots[] = {
    {Py_tp_doc, (void *)FastSlabHeaderOps::doc},
    {Py_tp_new, (void *)construct_new<FastSlabHeaderOps, slab_header_create>},
    {Py_tp_dealloc, (void *)slab_header_dealloc},
    {Py_tp_traverse, (void *)slab_header_traverse},
    {Py_tp_methods, slab_header_methods},
    {0, nullptr},
};

PyType_Spec slab_header_spec = {
    .name = "velmora.memory.slabkit.FastSlabHeaderOps",
    .basicsize = sizeof(SlabHeaderOps),
    .itemsize = 0,
    .flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_IMMUTABLETYPE,
    .slots = slab_header_slots,
};

// ===========================================================================
// FastStatsCollector

struct StatsCollector {
    PyObject_HEAD
    FastAllocStats stats;
    PyObject *lock;
    pyglue::OwnerMark lock_owner;
};

/// The collector's lock over a section that runs no Python code.
pyglue::HeldLock collector_section(SlabkitState *st, StatsCollector *self) noexcept {
    return {st->locks, self->lock, self->lock_owner,
            "FastStatsCollector was called back while this thread holds its lock", pyglue::Section::native_only};
}

// The size argument is accepted but not counted.
void record_allocation(PyObject *op, int64_t, int32_t padding, int is_bucketed) {
    FastAllocStats &s = ((StatsCollector *)op)->stats;
    s.total_allocations += 1;
    s.alignment_padding_bytes += (uint64_t)(int64_t)padding;  // sign-extended, wraps modulo 2**64
    if (is_bucketed) s.bucketed_allocations += 1;
    else s.fallback_allocations += 1;
}

void record_deallocation(PyObject *op) { ((StatsCollector *)op)->stats.total_deallocations += 1; }

using PyRecordAllocation = pyglue::Method<"py_record_allocation", "size, padding, is_bucketed",
    "Count one allocation, bucketed or not, and its alignment padding.">;

PyObject *stats_collector_py_record_allocation(PyObject *op, PyTypeObject *cls, const PyRecordAllocation::Args &a) {
    int64_t size;
    int padding;
    if (!pyglue::as_int64(a[0], &size) || !pyglue::as_int(a[1], &padding))
        return nullptr;
    // Truth testing can run Python code, so it happens before the lock; the locked section runs
    // none.
    int bucketed = pyglue::truth(a[2]);
    if (bucketed < 0) return nullptr;
    auto *self = (StatsCollector *)op;
    auto guard = collector_section(state_of_type(cls), self);
    if (!guard) return nullptr;
    record_allocation(op, size, padding, bucketed);
    Py_RETURN_NONE;
}

using PyRecordDeallocation = pyglue::Method<"py_record_deallocation", "", "Count one deallocation.">;

PyObject *stats_collector_py_record_deallocation(PyObject *op, PyTypeObject *cls,
                                                 const PyRecordDeallocation::Args &) {
    auto *self = (StatsCollector *)op;
    auto guard = collector_section(state_of_type(cls), self);
    if (!guard) return nullptr;
    record_deallocation(op);
    Py_RETURN_NONE;
}

using GetStats = pyglue::Method<"get_stats", "", "A consistent snapshot of the counters as a new dict.">;

PyObject *stats_collector_get_stats(PyObject *op, PyTypeObject *cls, const GetStats::Args &) {
    auto *self = (StatsCollector *)op;
    SlabkitState *st = state_of_type(cls);
    FastAllocStats s;
    {
        // Only the copy runs under the lock: building the result allocates,
        // and a collection triggered there must not find the lock held.
        auto guard = collector_section(st, self);
        if (!guard) return nullptr;
        s = self->stats;
    }
    // Percentage of bucketed allocations: 3 of 4 gives 75.0; with no allocations it is 0.0 instead
    // of a division by zero.
    double ratio = s.total_allocations > 0
                       ? (double)s.bucketed_allocations / (double)s.total_allocations * 100.0
                       : 0.0;
    // Values follow the order of kStatsKeys; the ratio entry is looked up through ratio_texts.
    return st->stats_layout.build({
        PyLong_FromUnsignedLongLong(s.total_allocations),
        PyLong_FromUnsignedLongLong(s.total_deallocations),
        PyLong_FromUnsignedLongLong(s.bucketed_allocations),
        PyLong_FromUnsignedLongLong(s.fallback_allocations),
        st->ratio_texts.get(ratio),
        PyLong_FromUnsignedLongLong(s.alignment_padding_bytes),
    });
}

using ResetStats = pyglue::Method<"reset_stats", "", "Set every counter to 0.">;

PyObject *stats_collector_reset_stats(PyObject *op, PyTypeObject *cls, const ResetStats::Args &) {
    auto *self = (StatsCollector *)op;
    auto guard = collector_section(state_of_type(cls), self);
    if (!guard) return nullptr;
    // Value-initialization zeroes every counter in one assignment under the lock.
    self->stats = FastAllocStats{};
    Py_RETURN_NONE;
}

using FastStatsCollector =
    pyglue::Type<"FastStatsCollector", "", "Lock-guarded allocation statistics of the memory pool.">;

PyObject *stats_collector_new(PyTypeObject *type, PyObject *args, PyObject *kwargs) {
    // Only an empty call is accepted; this type gets no vectorcall constructor, so every call
    // comes here.
    if (PyTuple_GET_SIZE(args) != 0 || (kwargs != nullptr && PyDict_GET_SIZE(kwargs) != 0)) {
        PyErr_SetString(PyExc_TypeError, "FastStatsCollector() takes no arguments");
        return nullptr;
    }
    PyObject *module = PyType_GetModuleByDef(type, &module_def);
    if (module == nullptr) return nullptr;
    // Made before the collector exists: `threading` runs Python code.
    Ref lock = pyglue::new_threading_lock(module);
    if (!lock) return nullptr;
    auto *self = (StatsCollector *)type->tp_alloc(type, 0);
    if (self == nullptr) return nullptr;
    self->stats = FastAllocStats{};
    self->lock = lock.release();
    return (PyObject *)self;
}

int stats_collector_traverse(PyObject *op, visitproc visit, void *arg) {
    Py_VISIT(Py_TYPE(op));
    Py_VISIT(((StatsCollector *)op)->lock);
    return 0;
}

int stats_collector_clear(PyObject *op) {
    Py_CLEAR(((StatsCollector *)op)->lock);
    return 0;
}

void stats_collector_dealloc(PyObject *op) {
    PyObject_GC_UnTrack(op);
    stats_collector_clear(op);
    pyglue::free_instance(op);
}

PyMethodDef stats_collector_methods[] = {
    PyRecordAllocation::entry<stats_collector_py_record_allocation>(),
    PyRecordDeallocation::entry<stats_collector_py_record_deallocation>(),
    GetStats::entry<stats_collector_get_stats>(),
    ResetStats::entry<stats_collector_reset_stats>(),
    PYGLUE_NO_PICKLE_METHODS,
    {nullptr, nullptr, 0, nullptr},
};

PyType_Slot stats_collector_slots[] = {
    {Py_tp_doc, (void *)FastStatsCollector::doc},
    {Py_tp_new, (void *)stats_collector_new},
    {Py_tp_dealloc, (void *)stats_collector_dealloc},
    {Py_tp_traverse, (void *)stats_collector_traverse},
    {Py_tp_clear, (void *)stats_collector_clear},
    {Py_tp_methods, stats_collector_methods},
    {0, nullptr},
};

PyType_Spec stats_collector_spec = {
    .name = "velmora.memory.slabkit.FastStatsCollector",
    .basicsize = sizeof(StatsCollector),
    .itemsize = 0,
    .flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_IMMUTABLETYPE,
    .slots = stats_collector_slots,
};

// ===========================================================================
// Module

constexpr VelmoraSlabkit_BucketAllocatorOps kBucketOps = {get_bucket_size_fast};
// Function tables placed in the C API struct built in exec_module.
constexpr VelmoraSlabkit_SlabHeaderOps kHeaderOps = {is_object_free, allocate_object, deallocate_object,
                                                     find_free_object, compute_checksum};
constexpr VelmoraSlabkit_StatsCollectorOps kStatsOps = {record_allocation, record_deallocation};

PyMethodDef module_functions[] = {
    FastAlignSize::entry<fast_align_size>(),
    FastGetBucketSize::entry<fast_get_bucket_size>(),
    FastBitmapOperations::entry<fast_bitmap_operations>(),
    FastCanFitAligned::entry<fast_can_fit_aligned>(),
    {nullptr, nullptr, 0, nullptr},
};

// Module setup, with each step relying on earlier ones: types, then the imports used by the lock
// and logger helpers, the logger, constants and functions, the CRC table, lock helpers, interned
// names, cached objects, and last the capsule, published only once everything it points at exists.
int exec_module(PyObject *module) {
    SlabkitState *st = get_state(module);
    st->header_type = pyglue::add_type(module, &slab_header_spec);
    if (st->header_type == nullptr) return -1;
    st->bucket_type = pyglue::add_type(module, &bucket_allocator_spec);
    if (st->bucket_type == nullptr) return -1;
    st->stats_type = pyglue::add_type(module, &stats_collector_spec);
    if (st->stats_type == nullptr) return -1;
    // Direct calls of these two exact types then skip building a tuple and dict; subclasses still
    // go through tp_new.
    pyglue::set_vectorcall_constructor(st->bucket_type,
                                       construct_vectorcall<FastBucketAllocator, bucket_allocator_create>);
    pyglue::set_vectorcall_constructor(st->header_type, construct_vectorcall<FastSlabHeaderOps, slab_header_create>);
    if (!pyglue::import_into(module, "threading") || !pyglue::import_into(module, "logging") ||
        !pyglue::import_into(module, "operator"))
        return -1;
    Ref logger = pyglue::make_logger(module);
    if (!logger) return -1;
    st->logger = logger.release();
    // struct-module format of the 16-byte layout that pack_header writes.
    if (!pyglue::add_string(module, "_SLAB_HEADER_FORMAT", "<BBLHQ")) return -1;
    if (PyModule_AddFunctions(module, module_functions) < 0) return -1;
    // Headers store only this table's address, so their checksums use the values written here.
    fill_crc16_table(st->crc16_table);
    if (!pyglue::add_string(module, "__build_token__", "m6-get-bucket-size-int64-safe-2026-06-18")) return -1;

    if (!st->locks.init()) return -1;
    if (!pyglue::intern(&st->str_init_buckets, "_init_buckets") || !pyglue::intern(&st->op_is_set, "is_set") ||
        !pyglue::intern(&st->op_set, "set") || !pyglue::intern(&st->op_clear, "clear") ||
        !pyglue::intern(&st->op_find_first, "find_first"))
        return -1;
    if (!st->stats_layout.init(kStatsKeys) || !st->size_ints.init()) return -1;
    // Holds the three types and their function tables; it lives in the module state, which the
    // capsule points into.
    st->capi = VelmoraSlabkit_CAPI{VELMORA_SLABKIT_ABI_VERSION, st->bucket_type, &kBucketOps, st->header_type,
                                   &kHeaderOps, st->stats_type, &kStatsOps};
    if (!pyglue::publish_capi(module, &st->capi, VELMORA_SLABKIT_CAPSULE)) return -1;

    // Failing to log this message fails the module's execution.
    return pyglue::log(st->logger, "info",
                       "Velmora native slab and bucket fast paths loaded "
                       "(targeting a 1.8-3\xc3\x97 performance improvement)")
               ? 0
               : -1;
}

}  // namespace

PYGLUE_MODULE(slabkit, "velmora.memory.slabkit", SlabkitState, exec_module, nullptr,
              "Native slab and bucket fast paths of the velmora memory pool.")
