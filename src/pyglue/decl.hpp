// One declaration per callable: its name, its parameter list as Python shows
// it and its docstring. The argument binding, the text signature that
// inspect.signature() reads and the method-table entry all come from it, so
// they cannot drift apart (the .pyi stubs are held to it by stubtest).
//
// Function, Method, StaticMethod and Type name what the callable belongs to.
//
//     using AlignSize = pyglue::Function<"fast_align_size", "size, alignment=8",
//                                        "Round size up to a multiple of alignment.">;
//
//     PyObject *fast_align_size(PyObject *module, const AlignSize::Args &a) { ... a[0], a[1] ... }
//
//     PyMethodDef methods[] = {AlignSize::entry<fast_align_size>(), ...};
//
// entry<body>() generates the binding in front of the body. A C function
// that binds its own arguments (a hand-tuned fast path) is entered with
// entry(fn) and binds with X::sig.
#pragma once

#include <array>
#include <cstddef>
#include <type_traits>
#include <utility>

#include "args.hpp"

namespace pyglue {

/// A string literal usable as a template argument.
template <std::size_t N>
struct Text {
    char chars[N]{};
    consteval Text(const char (&s)[N]) {
        for (std::size_t i = 0; i < N; ++i) chars[i] = s[i];
    }
    static constexpr std::size_t length = N - 1;
};

namespace detail {

constexpr bool is_space(char c) { return c == ' ' || c == '\n' || c == '\t'; }

/// Walks the comma-separated entries of a parameter list, calling
/// f(begin, end) on each with surrounding spaces trimmed. Defaults are plain
/// literals (numbers, None, True, False), which hold no comma.
template <class F>
constexpr void for_each_entry(const char *p, std::size_t n, F f) {
    std::size_t i = 0;
    while (i < n) {
        std::size_t j = i;
        while (j < n && p[j] != ',') ++j;
        std::size_t b = i, e = j;
        while (b < e && is_space(p[b])) ++b;
        while (e > b && is_space(p[e - 1])) --e;
        if (b < e) f(b, e);
        i = j + 1;
    }
}

/// Entries that bind an argument: not `/`, `*`, `*args` or `**kwargs`, which
/// only a signature written for the documentation of a (tuple, dict)
/// constructor uses.
constexpr bool binds(const char *p, std::size_t b, std::size_t e) { return !(p[b] == '/' || p[b] == '*') && b < e; }

constexpr std::size_t name_end(const char *p, std::size_t b, std::size_t e) {
    std::size_t k = b;
    while (k < e && p[k] != '=' && !is_space(p[k])) ++k;
    return k;
}

constexpr bool has_default(const char *p, std::size_t b, std::size_t e) {
    for (std::size_t k = b; k < e; ++k)
        if (p[k] == '=') return true;
    return false;
}

template <std::size_t A, std::size_t B>
constexpr auto concat(const std::array<char, A> &a, const std::array<char, B> &b) {
    std::array<char, A + B - 1> out{};  // one terminating zero
    for (std::size_t i = 0; i + 1 < A; ++i) out[i] = a[i];
    for (std::size_t i = 0; i < B; ++i) out[A - 1 + i] = b[i];
    return out;
}

template <std::size_t N>
constexpr auto chars_of(const char (&s)[N]) {
    std::array<char, N> out{};
    for (std::size_t i = 0; i < N; ++i) out[i] = s[i];
    return out;
}

template <Text T>
constexpr auto chars_of() {
    std::array<char, T.length + 1> out{};
    for (std::size_t i = 0; i <= T.length; ++i) out[i] = T.chars[i];
    return out;
}

enum class Owner { module_function, method, static_method, type };

}  // namespace detail

template <Text Name, Text Params, Text Doc, detail::Owner Kind>
struct Declaration {
    static constexpr const char *name = Name.chars;

    /// Number of parameters an argument binds to.
    static constexpr std::size_t arity = [] {
        std::size_t n = 0;
        detail::for_each_entry(Params.chars, Params.length, [&](std::size_t b, std::size_t e) {
            if (detail::binds(Params.chars, b, e)) ++n;
        });
        return n;
    }();

private:
    // The parameter names, each ended by a zero, at the offsets `starts` gives.
    static constexpr auto name_chars = [] {
        std::array<char, Params.length + 1> out{};
        detail::for_each_entry(Params.chars, Params.length, [&](std::size_t b, std::size_t e) {
            if (!detail::binds(Params.chars, b, e)) return;
            for (std::size_t k = b; k < detail::name_end(Params.chars, b, e); ++k) out[k] = Params.chars[k];
        });
        return out;
    }();
    static constexpr auto starts = [] {
        std::array<std::size_t, arity + 1> out{};
        std::size_t n = 0;
        detail::for_each_entry(Params.chars, Params.length, [&](std::size_t b, std::size_t e) {
            if (detail::binds(Params.chars, b, e)) out[n++] = b;
        });
        return out;
    }();
    static constexpr Py_ssize_t required = [] {
        Py_ssize_t n = 0;
        bool defaults = false;
        detail::for_each_entry(Params.chars, Params.length, [&](std::size_t b, std::size_t e) {
            if (!detail::binds(Params.chars, b, e)) return;
            if (detail::has_default(Params.chars, b, e))
                defaults = true;
            else if (defaults)
                n = -1;  // a parameter without a default after one with a default
            else if (n >= 0)
                ++n;
        });
        return n;
    }();
    static_assert(required >= 0, "a parameter without a default follows one with a default");
    template <std::size_t... I>
    static constexpr Signature<arity> make_sig(std::index_sequence<I...>) {
        return Signature<arity>{Name.chars, {name_chars.data() + starts[I]...}, required};
    }
    static constexpr auto opening() {
        if constexpr (Kind == detail::Owner::type || Kind == detail::Owner::static_method)
            return detail::chars_of("(");
        else if constexpr (Kind == detail::Owner::module_function && Params.length > 0)
            return detail::chars_of("($module, ");
        else if constexpr (Kind == detail::Owner::module_function)
            return detail::chars_of("($module");
        else if constexpr (Params.length > 0)
            return detail::chars_of("($self, ");
        else
            return detail::chars_of("($self");
    }
    static constexpr auto doc_chars =
        detail::concat(detail::concat(detail::concat(detail::chars_of<Name>(), opening()), detail::chars_of<Params>()),
                       detail::concat(detail::chars_of(")\n--\n\n"), detail::chars_of<Doc>()));

public:
    /// The binding of an argument vector to the parameters.
    static constexpr Signature<arity> sig = make_sig(std::make_index_sequence<arity>{});
    /// The docstring, led by the text signature.
    static constexpr const char *doc = doc_chars.data();

    /// The bound arguments: a[i] is parameter i (borrowed), or null for an
    /// omitted optional parameter.
    struct Args {
        PyObject *slots[arity > 0 ? arity : 1];
        PyObject *operator[](std::size_t i) const noexcept { return slots[i]; }
    };

    /// Binds an argument vector; false with the interpreter's TypeError.
    static bool bind(PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames, Args &a) noexcept {
        if constexpr (arity == 0)
            return bind_none(name, args, nargs, kwnames);
        else
            return pyglue::bind(sig, args, nargs, kwnames, a.slots);
    }

    /// The method-table entry of a C function written against the bound
    /// arguments: `PyObject *body(PyObject *self_or_module, const Args &a)`,
    /// or for a method that needs its defining class (and through it its
    /// module's state) `PyObject *body(PyObject *self, PyTypeObject *cls,
    /// const Args &a)`. The binding in front of it is generated here.
    template <auto Body>
    static PyMethodDef entry() noexcept {
        if constexpr (std::is_invocable_v<decltype(Body), PyObject *, PyTypeObject *, const Args &>) {
            static_assert(Kind == detail::Owner::method, "only a method is told its defining class");
            return {name, (PyCFunction)(void (*)(void))bound_method<Body>, METH_METHOD | METH_FASTCALL | METH_KEYWORDS,
                    doc};
        } else {
            static_assert(Kind != detail::Owner::type, "a type is not called through a table entry");
            return {name, (PyCFunction)(void (*)(void))bound<Body>, flags | METH_FASTCALL | METH_KEYWORDS, doc};
        }
    }

    /// The tp_new of a type whose constructor is written against the bound
    /// arguments: `PyObject *body(PyTypeObject *type, const Args &a)`.
    template <auto Body>
    static PyObject *new_object(PyTypeObject *type, PyObject *args, PyObject *kwargs) noexcept {
        static_assert(Kind == detail::Owner::type, "only a type has a constructor");
        Args a;
        if (!bind_tuple(sig, args, kwargs, a.slots)) return nullptr;
        return Body(type, a);
    }

    /// The entry of a C function that binds its own arguments.
    static PyMethodDef entry(PyCFunctionFastWithKeywords fn) noexcept {
        return {name, (PyCFunction)(void (*)(void))fn, flags | METH_FASTCALL | METH_KEYWORDS, doc};
    }
    static PyMethodDef entry(PyCMethod fn) noexcept {
        static_assert(Kind == detail::Owner::method, "only a method is told its defining class");
        return {name, (PyCFunction)(void (*)(void))fn, METH_METHOD | METH_FASTCALL | METH_KEYWORDS, doc};
    }
    /// A function of no arguments (METH_NOARGS) or of exactly one (METH_O).
    static PyMethodDef entry(PyCFunction fn) noexcept {
        static_assert(arity <= 1, "a PyCFunction takes no argument or one");
        return {name, fn, flags | (arity == 0 ? METH_NOARGS : METH_O), doc};
    }

private:
    static constexpr int flags = Kind == detail::Owner::static_method ? METH_STATIC : 0;

    template <auto Body>
    static PyObject *bound(PyObject *self, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames) noexcept {
        Args a;
        if (!bind(args, nargs, kwnames, a)) return nullptr;
        return Body(self, a);
    }
    template <auto Body>
    static PyObject *bound_method(PyObject *self, PyTypeObject *cls, PyObject *const *args, size_t nargsf,
                                  PyObject *kwnames) noexcept {
        Args a;
        if (!bind(args, PyVectorcall_NARGS(nargsf), kwnames, a)) return nullptr;
        return Body(self, cls, a);
    }
};

/// A module-level function.
template <Text Name, Text Params, Text Doc>
using Function = Declaration<Name, Params, Doc, detail::Owner::module_function>;

/// A method of a type.
template <Text Name, Text Params, Text Doc>
using Method = Declaration<Name, Params, Doc, detail::Owner::method>;

/// A static method of a type: called without an instance.
template <Text Name, Text Params, Text Doc>
using StaticMethod = Declaration<Name, Params, Doc, detail::Owner::static_method>;

/// A type: its constructor's parameters and the class docstring
/// (`{Py_tp_doc, (void *)T::doc}`).
template <Text Name, Text Params, Text Doc>
using Type = Declaration<Name, Params, Doc, detail::Owner::type>;

}  // namespace pyglue
