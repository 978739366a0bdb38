// velmora.native.hostprobe: what the host offers (CPUs, NUMA nodes, GPU back-ends, interpreter).
//
// Every platform service is reached through this module's own globals (`os`,
// `sys`, `time`) and every probe through its name in the module namespace, at
// call time, so that replacing either on the module changes what is detected.
// `subprocess`, `ctypes` and the GPU back-end registry are imported only inside
// the probes that need them, which keeps importing this module cheap.
#include "pyglue/pyglue.hpp"

#include <iterator>
#include <utility>

namespace {

using pyglue::Ref;

// ===========================================================================
// Constant names and texts, created once per module object

#define HOSTPROBE_NAMES(X)                                    \
    /* result keys, in the order the dictionaries hold them */ \
    X(physical_cores, "physical_cores")                       \
    X(numa_nodes, "numa_nodes")                               \
    X(has_gpu, "has_gpu")                                     \
    X(gpu_count, "gpu_count")                                 \
    X(gpu_memory_mb, "gpu_memory_mb")                         \
    X(cuda_available, "cuda_available")                       \
    X(rocm_available, "rocm_available")                       \
    X(oneapi_available, "oneapi_available")                   \
    X(active_backend, "active_backend")                       \
    X(backend_version, "backend_version")                     \
    X(python_version, "python_version")                       \
    X(subinterpreter_support, "subinterpreter_support")       \
    X(platform, "platform")                                   \
    X(detected_at, "detected_at")                             \
    X(detector, "detector")                                   \
    X(error, "error")                                         \
    X(detection_time_ms, "detection_time_ms")                 \
    /* module globals */                                      \
    X(os, "os")                                               \
    X(sys, "sys")                                             \
    X(time, "time")                                           \
    X(detect_physical_cores, "detect_physical_cores")         \
    X(detect_numa_nodes, "detect_numa_nodes")                 \
    X(detect_gpu_backends, "detect_gpu_backends")             \
    X(detect_python_version, "detect_python_version")         \
    /* attributes and methods */                              \
    X(sched_getaffinity, "sched_getaffinity")                 \
    X(cpu_count, "cpu_count")                                 \
    X(path, "path")                                           \
    X(exists, "exists")                                       \
    X(listdir, "listdir")                                     \
    X(startswith, "startswith")                               \
    X(isdigit, "isdigit")                                     \
    X(version_info, "version_info")                           \
    X(major, "major")                                         \
    X(minor, "minor")                                         \
    X(micro, "micro")                                         \
    X(perf_counter, "perf_counter")                           \
    X(GPUAccelreg, "GPUAccelreg")                             \
    X(GPUBackendKind, "GPUBackendKind")                       \
    X(detect_available_backends, "detect_available_backends") \
    X(get_best_available, "get_best_available")               \
    X(CUDA, "CUDA")                                           \
    X(ROCm, "ROCm")                                           \
    X(oneAPI, "oneAPI")                                       \
    X(info, "info")                                           \
    X(kind, "kind")                                           \
    X(value, "value")                                         \
    X(version, "version")                                     \
    X(device_count, "device_count")                           \
    X(memory_gb, "memory_gb")                                 \
    X(run, "run")                                             \
    X(returncode, "returncode")                               \
    X(stdout_, "stdout")                                      \
    X(decode, "decode")                                       \
    X(strip, "strip")                                         \
    X(split, "split")                                         \
    X(WinDLL, "WinDLL")                                       \
    X(GetNumaHighestNodeNumber, "GetNumaHighestNodeNumber")   \
    X(restype, "restype")                                     \
    X(argtypes, "argtypes")                                   \
    X(BOOL, "BOOL")                                           \
    X(POINTER, "POINTER")                                     \
    X(c_ulong, "c_ulong")                                     \
    X(byref, "byref")                                         \
    X(wintypes, "wintypes")                                   \
    /* modules imported at call time */                       \
    X(mod_registry, "velmora.gpu.accelreg")                   \
    X(mod_subprocess, "subprocess")                           \
    X(mod_ctypes, "ctypes")                                   \
    X(mod_xxsubinterpreters, "_xxsubinterpreters")            \
    /* texts */                                               \
    X(cpu, "cpu")                                             \
    X(empty, "")                                              \
    X(native, "native")                                       \
    X(native_fallback, "native_fallback")                     \
    X(linux, "linux")                                         \
    X(win32, "win32")                                         \
    X(node, "node")                                           \
    X(node_dir, "/sys/devices/system/node")                   \
    X(kernel32, "kernel32")                                   \
    X(nvidia_smi, "nvidia-smi")                               \
    X(query_gpu, "--query-gpu=name")                          \
    X(format_csv, "--format=csv,noheader")                    \
    X(utf_8, "utf-8")                                         \
    X(ignore, "ignore")                                       \
    X(newline, "\n")

// Each entry of HOSTPROBE_NAMES becomes one enumerator, so an enumerator's value is its position
// in the list. That value indexes both kNameText and HostprobeState::names, and count lands one
// past the last entry.
#define HOSTPROBE_ENUM(id, text) id,
enum class Name : int { HOSTPROBE_NAMES(HOSTPROBE_ENUM) count };
#undef HOSTPROBE_ENUM

// The same list is expanded a second time to yield the texts in the same order, so kNameText[i] is
// the text of the enumerator whose value is i. Reordering or adding list entries moves both tables
// together.
#define HOSTPROBE_TEXT(id, text) text,
constexpr const char *kNameText[] = {HOSTPROBE_NAMES(HOSTPROBE_TEXT)};
#undef HOSTPROBE_TEXT

constexpr int kNameCount = static_cast<int>(Name::count);
// Compilation stops here if the text table and the enumeration ever hold different numbers of
// entries.
static_assert(sizeof(kNameText) / sizeof(kNameText[0]) == kNameCount);

/// The eight keys of the GPU dictionary, in its order (and in the order they
/// are copied into the capability dictionary).
constexpr Name kGpuKeys[] = {Name::has_gpu,          Name::gpu_count,        Name::gpu_memory_mb,
                             Name::cuda_available,   Name::rocm_available,   Name::oneapi_available,
                             Name::active_backend,   Name::backend_version};

// ===========================================================================
// Module state

struct HostprobeState {
    // Holds one interned string per Name, filled in list order by exec_module. Callers read these
    // through operator[] as borrowed pointers and never release them.
    PyObject *names[kNameCount];
    PyObject *version_floor;      // (3, 12): the first version that may offer sub-interpreters
    PyObject *nvidia_timeout;     // 0.5 seconds
    PyObject *run_kwnames;        // ("capture_output", "timeout", "check")
    PyObject *windll_kwnames;     // ("use_last_error",)
    PyObject *mib_per_gib;        // 1024
    PyObject *registry_names;     // ("GPUAccelreg", "GPUBackendKind")
    PyObject *wintypes_names;     // ("wintypes",)

    // Returns a borrowed pointer; the state keeps its reference.
    PyObject *operator[](Name n) const noexcept { return names[static_cast<int>(n)]; }

    // Hands each owned object field to the visitor in turn. The names array is passed as a single
    // argument, so the visitor must accept an array as well as a single pointer.
    template <class V>
    void refs(V &&v) {
        v(names);
        v(version_floor);
        v(nvidia_timeout);
        v(run_kwnames);
        v(windll_kwnames);
        v(mib_per_gib);
        v(registry_names);
        v(wintypes_names);
    }
};

// Each module object has its own state block, so names and constants are looked up per module
// rather than shared.
HostprobeState *get_state(PyObject *module) { return pyglue::state_of<HostprobeState>(module); }

// ===========================================================================
// Small helpers

Ref attr(PyObject *o, PyObject *name) noexcept { return Ref::steal(PyObject_GetAttr(o, name)); }

// PyDict_SetItem takes its own references to key and value, so callers keep theirs. A false return
// leaves the Python error set.
bool set_item(PyObject *dict, PyObject *key, PyObject *value) noexcept {
    return PyDict_SetItem(dict, key, value) == 0;
}

// Py_True and Py_False are passed borrowed; the dictionary adds its own reference.
bool set_bool(PyObject *dict, PyObject *key, bool value) noexcept {
    return set_item(dict, key, value ? Py_True : Py_False);
}

/// `x or 1`: the object itself when true, else the int 1; empty on error.
Ref or_one(Ref x) noexcept {
    // The truth test can itself raise, for example through a user __bool__, hence the separate
    // error path. Examples: None gives 1, 0 gives 1, 8 gives 8.
    int t = PyObject_IsTrue(x.get());
    if (t < 0) return {};
    return t ? std::move(x) : Ref::steal(PyLong_FromLong(1));
}

// ===========================================================================
// CPUs usable by the process

/// `os.cpu_count() or 1`.
Ref cpu_count_or_one(PyObject *module, const HostprobeState &st) noexcept {
    // os is looked up on the module at each call, so a replacement assigned to the module is the
    // one asked.
    Ref os = pyglue::module_global(module, st[Name::os]);
    if (!os) return {};
    Ref n = pyglue::call_method(os.get(), st[Name::cpu_count]);
    return n ? or_one(std::move(n)) : Ref();
}

/// The affinity set's size when the platform has one, else the CPU count,
/// never below 1.
Ref usable_cpus(PyObject *module, const HostprobeState &st) noexcept {
    Ref os = pyglue::module_global(module, st[Name::os]);
    if (!os) return {};
    // Platforms without sched_getaffinity go straight to the CPU count. A lookup that raises is
    // reported as an error, not read as absence.
    int has_affinity = PyObject_HasAttrWithError(os.get(), st[Name::sched_getaffinity]);
    if (has_affinity < 0) return {};
    if (has_affinity) {
        Ref pid = Ref::steal(PyLong_FromLong(0));  // 0: the calling process
        Ref cpus = pid ? pyglue::call_method(os.get(), st[Name::sched_getaffinity], pid.get()) : Ref();
        if (!cpus) return {};
        // The set's length is the count, e.g. {0, 1, 2, 3} gives 4. An empty set is raised to 1.
        Py_ssize_t n = PyObject_Size(cpus.get());
        if (n < 0) return {};
        return Ref::steal(PyLong_FromSsize_t(n < 1 ? 1 : n));
    }
    Ref n = cpu_count_or_one(module, st);
    if (!n) return {};
    Ref one = Ref::steal(PyLong_FromLong(1));
    // cpu_count_or_one already turns 0 and None into 1. This comparison also turns a true value
    // below 1, such as -2, into 1.
    int below = PyObject_RichCompareBool(n.get(), one.get(), Py_LT);
    if (below < 0) return {};
    return below ? std::move(one) : std::move(n);
}

// If the affinity path raises, for example because the platform refuses the query, that error is
// caught and the plain CPU count is tried instead. The call raises only if this second attempt
// fails too, and then the first error is handed to chain_context.
PyObject *detect_physical_cores_impl(PyObject *module, const HostprobeState &st) noexcept {
    Ref n = usable_cpus(module, st);
    if (n) return n.release();
    Ref handled = pyglue::catch_exception();
    // When catch_exception yields nothing, the call fails at once without the second attempt.
    if (!handled) return nullptr;
    // The platform refused the affinity query: settle for the CPU count.
    n = cpu_count_or_one(module, st);
    if (!n) pyglue::chain_context(handled.get());
    return n.release();
}

// ===========================================================================
// NUMA nodes

/// True for "node" followed by one or more digits (node0, node12).
int is_node_entry(PyObject *entry, const HostprobeState &st) noexcept {
    // PyUnicode_Check accepts str subclasses as well. All of them take this fast path, which reads
    // code points directly without calling methods.
    if (PyUnicode_Check(entry)) {
        Py_ssize_t len = PyUnicode_GET_LENGTH(entry);
        // Four characters or fewer cannot hold "node" plus a digit, so "node" alone is rejected.
        if (len <= 4) return 0;
        int kind = PyUnicode_KIND(entry);
        const void *data = PyUnicode_DATA(entry);
        static constexpr char prefix[] = "node";
        for (Py_ssize_t i = 0; i < 4; ++i)
            if (PyUnicode_READ(kind, data, i) != (Py_UCS4)prefix[i]) return 0;
        for (Py_ssize_t i = 4; i < len; ++i)
            if (!Py_UNICODE_ISDIGIT(PyUnicode_READ(kind, data, i))) return 0;
        return 1;
    }
    // Anything else answers the same two string questions itself.
    Ref starts = pyglue::call_method(entry, st[Name::startswith], st[Name::node]);
    // Non-str entries are asked entry.startswith("node") and then entry[4:].isdigit(). Any call
    // that raises yields -1.
    if (!starts) return -1;
    int t = PyObject_IsTrue(starts.get());
    // A false or failed startswith answer is returned directly as 0 or -1.
    if (t <= 0) return t;
    Ref four = Ref::steal(PyLong_FromLong(4));
    // The slice is slice(4, None, None), i.e. entry[4:]. An empty rest answers False to isdigit,
    // consistent with the length check above.
    Ref slice = four ? Ref::steal(PySlice_New(four.get(), nullptr, nullptr)) : Ref();
    Ref rest = slice ? Ref::steal(PyObject_GetItem(entry, slice.get())) : Ref();
    Ref digits = rest ? pyglue::call_method(rest.get(), st[Name::isdigit]) : Ref();
    return digits ? PyObject_IsTrue(digits.get()) : -1;
}

// Counts the nodeN entries of the sysfs node directory; a missing directory or no matching entry
// gives 1. Example: node0, node1, cpu, possible and online give 2.
Ref linux_numa_nodes(PyObject *module, const HostprobeState &st) noexcept {
    Ref os = pyglue::module_global(module, st[Name::os]);
    if (!os) return {};
    Ref path = attr(os.get(), st[Name::path]);
    // The existence check goes through os.path of the module's os, so it follows a replaced os as
    // well.
    Ref exists = path ? pyglue::call_method(path.get(), st[Name::exists], st[Name::node_dir]) : Ref();
    if (!exists) return {};
    int present = PyObject_IsTrue(exists.get());
    if (present < 0) return {};
    if (!present) return Ref::steal(PyLong_FromLong(1));
    Ref entries = pyglue::call_method(os.get(), st[Name::listdir], st[Name::node_dir]);
    Ref it = entries ? Ref::steal(PyObject_GetIter(entries.get())) : Ref();
    if (!it) return {};
    Py_ssize_t nodes = 0;
    // PyIter_Next returns NULL both at the end and on error. The loop stops either way, and the
    // PyErr_Occurred check after it tells the two apart.
    while (Ref entry = Ref::steal(PyIter_Next(it.get()))) {
        int is_node = is_node_entry(entry.get(), st);
        // An entry whose check raises aborts the whole count rather than being skipped.
        if (is_node < 0) return {};
        nodes += is_node;
    }
    if (PyErr_Occurred()) return {};
    return Ref::steal(PyLong_FromSsize_t(nodes > 0 ? nodes : 1));
}

/// Windows reports the highest node number (zero-based) through kernel32.
Ref windows_numa_nodes(const HostprobeState &st) noexcept {
    // Calls kernel32's GetNumaHighestNodeNumber through ctypes. The function is declared as
    // returning wintypes.BOOL and taking POINTER(c_ulong), and a c_ulong is passed by reference to
    // receive the number.
    Ref ctypes = pyglue::import_module(st[Name::mod_ctypes]);
    if (!ctypes) return {};
    // Importing ctypes with a non-empty fromlist makes the import return the package, from which
    // wintypes is then read as an attribute.
    Ref ctypes_pkg = pyglue::import_module(st[Name::mod_ctypes], st.wintypes_names);  // from ctypes import wintypes
    Ref wintypes = ctypes_pkg ? attr(ctypes_pkg.get(), st[Name::wintypes]) : Ref();
    if (!wintypes) return {};
    Ref windll = attr(ctypes.get(), st[Name::WinDLL]);
    if (!windll) return {};
    // The leading null slot is the spare position that PY_VECTORCALL_ARGUMENTS_OFFSET lets the
    // callee use. The call gets one positional argument ("kernel32"), then True for the single
    // keyword named in windll_kwnames (use_last_error).
    PyObject *dll_args[] = {nullptr, st[Name::kernel32], Py_True};
    Ref kernel32 = Ref::steal(
        PyObject_Vectorcall(windll.get(), dll_args + 1, 1 | PY_VECTORCALL_ARGUMENTS_OFFSET, st.windll_kwnames));
    if (!kernel32) return {};
    Ref fn = attr(kernel32.get(), st[Name::GetNumaHighestNodeNumber]);
    if (!fn) return {};
    Ref bool_type = attr(wintypes.get(), st[Name::BOOL]);
    // restype and argtypes are set on the function object before the call, so ctypes converts the
    // argument and the result by them.
    if (!bool_type || PyObject_SetAttr(fn.get(), st[Name::restype], bool_type.get()) < 0) return {};
    Ref c_ulong = attr(ctypes.get(), st[Name::c_ulong]);
    Ref pointer = c_ulong ? pyglue::call_method(ctypes.get(), st[Name::POINTER], c_ulong.get()) : Ref();
    Ref argtypes = pointer ? Ref::steal(PyList_New(1)) : Ref();
    if (!argtypes) return {};
    // PyList_SET_ITEM steals the reference, hence release() rather than get().
    PyList_SET_ITEM(argtypes.get(), 0, pointer.release());
    if (PyObject_SetAttr(fn.get(), st[Name::argtypes], argtypes.get()) < 0) return {};
    // highest starts as c_ulong(), which is zero, and receives the node number through byref.
    Ref highest = Ref::steal(PyObject_CallNoArgs(c_ulong.get()));
    Ref ref = highest ? pyglue::call_method(ctypes.get(), st[Name::byref], highest.get()) : Ref();
    Ref ok = ref ? Ref::steal(PyObject_CallOneArg(fn.get(), ref.get())) : Ref();
    if (!ok) return {};
    int t = PyObject_IsTrue(ok.get());
    if (t < 0) return {};
    // A false BOOL means the call failed; that case counts as one node.
    if (!t) return Ref::steal(PyLong_FromLong(1));
    Ref value = attr(highest.get(), st[Name::value]);
    Ref one = value ? Ref::steal(PyLong_FromLong(1)) : Ref();
    // Node numbers start at zero, so the count is one more than the highest number: 0 gives 1 node
    // and 3 gives 4.
    return one ? Ref::steal(PyNumber_Add(value.get(), one.get())) : Ref();
}

// Dispatches on exact equality with sys.platform. Any value other than "linux" or "win32", such as
// "darwin", gives 1 without probing.
Ref numa_nodes_unguarded(PyObject *module, const HostprobeState &st) noexcept {
    Ref sys = pyglue::module_global(module, st[Name::sys]);
    Ref platform = sys ? attr(sys.get(), st[Name::platform]) : Ref();
    if (!platform) return {};
    int eq = PyObject_RichCompareBool(platform.get(), st[Name::linux], Py_EQ);
    if (eq < 0) return {};
    if (eq) return linux_numa_nodes(module, st);
    eq = PyObject_RichCompareBool(platform.get(), st[Name::win32], Py_EQ);
    if (eq < 0) return {};
    if (eq) return windows_numa_nodes(st);
    return Ref::steal(PyLong_FromLong(1));
}

// Any error caught from the platform probe turns into 1. When catch_exception yields nothing, the
// error is passed on instead.
PyObject *detect_numa_nodes_impl(PyObject *module, const HostprobeState &st) noexcept {
    Ref n = numa_nodes_unguarded(module, st);
    if (n) return n.release();
    if (!pyglue::catch_exception()) return nullptr;
    return PyLong_FromLong(1);
}

// ===========================================================================
// GPU back-ends

/// The GPU dictionary with its start values: no GPU, CPU back-end.
Ref new_gpu_result(const HostprobeState &st) noexcept {
    // Builds the GPU dictionary with the start values listed in kGpuKeys order.
    // detect_gpu_backends fills it in place, and the capability fallback reuses it unchanged.
    Ref result = Ref::steal(PyDict_New());
    if (!result) return {};
    Ref zero = Ref::steal(PyLong_FromLong(0));
    if (!zero) return {};
    // start runs parallel to kGpuKeys: position i holds the start value for key i, so both arrays
    // must keep the same order and length. One zero object serves both gpu_count and
    // gpu_memory_mb.
    PyObject *start[] = {Py_False, zero.get(), zero.get(), Py_False, Py_False, Py_False, st[Name::cpu], st[Name::empty]};
    for (std::size_t i = 0; i < std::size(kGpuKeys); ++i)
        if (!set_item(result.get(), st[kGpuKeys[i]], start[i])) return {};
    return result;
}

/// Fill `result` from the package's back-end registry. On failure the values
/// written so far stay in `result`.
bool gpu_from_registry(PyObject *result, const HostprobeState &st) noexcept {
    // Passing registry_names as the fromlist makes the import return the registry submodule
    // itself, not the top-level package.
    Ref registry = pyglue::import_module(st[Name::mod_registry], st.registry_names);
    if (!registry) return false;
    Ref accelreg = attr(registry.get(), st[Name::GPUAccelreg]);
    Ref kinds = accelreg ? attr(registry.get(), st[Name::GPUBackendKind]) : Ref();
    if (!kinds) return false;
    // The result of detect_available_backends() is used both with `in` and with indexing by kind,
    // so it must support both, e.g. a dict keyed by GPUBackendKind members.
    Ref backends = pyglue::call_method(accelreg.get(), st[Name::detect_available_backends]);
    if (!backends) return false;

    constexpr std::pair<Name, Name> flags[] = {{Name::CUDA, Name::cuda_available},
                                               {Name::ROCm, Name::rocm_available},
                                               {Name::oneAPI, Name::oneapi_available}};
    // Each flag is written as the bool GPUBackendKind.X in backends. For example, backends holding
    // only CUDA give cuda_available True and the other two False.
    for (auto [member_name, key] : flags) {
        Ref member = attr(kinds.get(), st[member_name]);
        if (!member) return false;
        int found = PySequence_Contains(backends.get(), member.get());
        if (found < 0 || !set_bool(result, st[key], found)) return false;
    }

    // get_best_available().info supplies the active back-end name (info.kind.value) and its
    // version. Both are written before has_gpu is decided.
    Ref best = pyglue::call_method(accelreg.get(), st[Name::get_best_available]);
    Ref info = best ? attr(best.get(), st[Name::info]) : Ref();
    Ref kind = info ? attr(info.get(), st[Name::kind]) : Ref();
    Ref active = kind ? attr(kind.get(), st[Name::value]) : Ref();
    if (!active || !set_item(result, st[Name::active_backend], active.get())) return false;
    Ref version = attr(info.get(), st[Name::version]);
    if (!version || !set_item(result, st[Name::backend_version], version.get())) return false;
    // has_gpu is active != "cpu". When the best back-end is the CPU, gpu_count and gpu_memory_mb
    // keep their zero start values.
    int has_gpu = PyObject_RichCompareBool(active.get(), st[Name::cpu], Py_NE);
    if (has_gpu < 0 || !set_bool(result, st[Name::has_gpu], has_gpu)) return false;
    if (!has_gpu) return true;

    // When the best kind is not among the detected back-ends, count and memory stay zero while
    // has_gpu is True.
    int listed = PySequence_Contains(backends.get(), kind.get());
    if (listed < 0) return false;
    if (!listed) return true;
    Ref device = Ref::steal(PyObject_GetItem(backends.get(), kind.get()));
    Ref count = device ? attr(device.get(), st[Name::device_count]) : Ref();
    if (!count || !set_item(result, st[Name::gpu_count], count.get())) return false;
    Ref gib = attr(device.get(), st[Name::memory_gb]);
    // Memory is memory_gb times 1024, truncated by int(). Examples: 7.5 gives 7680, and 0.9999
    // gives 1023 because 1023.8976 is cut toward zero.
    Ref mib = gib ? Ref::steal(PyNumber_Multiply(gib.get(), st.mib_per_gib)) : Ref();
    Ref mib_int = mib ? Ref::steal(PyNumber_Long(mib.get())) : Ref();  // int(): toward zero
    return mib_int && set_item(result, st[Name::gpu_memory_mb], mib_int.get());
}

/// Whether a line of tool output is blank (white space only, as str.strip() sees it).
int is_blank(PyObject *line, const HostprobeState &st) noexcept {
    // The str fast path tests each code point with the same white-space test that str.strip uses.
    if (PyUnicode_Check(line)) {
        int kind = PyUnicode_KIND(line);
        const void *data = PyUnicode_DATA(line);
        for (Py_ssize_t i = 0, n = PyUnicode_GET_LENGTH(line); i < n; ++i)
            if (!Py_UNICODE_ISSPACE(PyUnicode_READ(kind, data, i))) return 0;
        return 1;
    }
    // Other objects are blank when line.strip() comes back false, e.g. empty.
    Ref stripped = pyglue::call_method(line, st[Name::strip]);
    if (!stripped) return -1;
    int t = PyObject_IsTrue(stripped.get());
    return t < 0 ? -1 : !t;
}

/// Ask `nvidia-smi` for one line per GPU. Only the GPU presence and count are
/// learnt this way; the rest of `result` is left as the registry left it.
bool gpu_from_nvidia_smi(PyObject *result, const HostprobeState &st) noexcept {
    Ref subprocess = pyglue::import_module(st[Name::mod_subprocess]);
    Ref run = subprocess ? attr(subprocess.get(), st[Name::run]) : Ref();
    Ref command = run ? Ref::steal(PyList_New(3)) : Ref();
    if (!command) return false;
    // Py_NewRef is needed because PyList_SET_ITEM steals a reference while the state keeps owning
    // its names.
    PyList_SET_ITEM(command.get(), 0, Py_NewRef(st[Name::nvidia_smi]));
    PyList_SET_ITEM(command.get(), 1, Py_NewRef(st[Name::query_gpu]));
    PyList_SET_ITEM(command.get(), 2, Py_NewRef(st[Name::format_csv]));
    // run(command, capture_output=True, timeout=0.5, check=False)
    PyObject *args[] = {nullptr, command.get(), Py_True, st.nvidia_timeout, Py_False};
    Ref completed =
        Ref::steal(PyObject_Vectorcall(run.get(), args + 1, 1 | PY_VECTORCALL_ARGUMENTS_OFFSET, st.run_kwnames));
    // A missing executable or an expired timeout raises from run. The caller catches that like any
    // other failure here.
    if (!completed) return false;

    Ref status = attr(completed.get(), st[Name::returncode]);
    if (!status) return false;
    Ref zero = Ref::steal(PyLong_FromLong(0));
    int ok = zero ? PyObject_RichCompareBool(status.get(), zero.get(), Py_EQ) : -1;
    // A nonzero exit status is a normal outcome: it returns true with nothing written. Only a
    // failed comparison reports an error.
    if (ok <= 0) return ok == 0;
    Ref output = attr(completed.get(), st[Name::stdout_]);
    if (!output) return false;
    int any = PyObject_IsTrue(output.get());
    // Empty stdout likewise succeeds with nothing written.
    if (any <= 0) return any == 0;

    PyObject *decode_args[] = {output.get(), st[Name::utf_8], st[Name::ignore]};
    // Calls output.decode("utf-8", "ignore") as a method, with self in the first slot. Bytes that
    // cannot be decoded are dropped rather than raising.
    Ref text = Ref::steal(PyObject_VectorcallMethod(st[Name::decode], decode_args, 3, nullptr));
    Ref stripped = text ? pyglue::call_method(text.get(), st[Name::strip]) : Ref();
    // Example: "GPU A\n\nGPU B\n" strips to "GPU A\n\nGPU B" and splits into three lines, two of
    // them non-blank, so gpus is 2.
    Ref lines = stripped ? pyglue::call_method(stripped.get(), st[Name::split], st[Name::newline]) : Ref();
    Ref it = lines ? Ref::steal(PyObject_GetIter(lines.get())) : Ref();
    if (!it) return false;
    Py_ssize_t gpus = 0;
    while (Ref line = Ref::steal(PyIter_Next(it.get()))) {
        int blank = is_blank(line.get(), st);
        if (blank < 0) return false;
        gpus += !blank;
    }
    if (PyErr_Occurred()) return false;
    // A run that lists no device (only white space) is not evidence of a GPU;
    // both keys are written together so that a failure above leaves neither.
    if (gpus == 0) return true;
    Ref count = Ref::steal(PyLong_FromSsize_t(gpus));
    return count && set_bool(result, st[Name::has_gpu], true) && set_item(result, st[Name::gpu_count], count.get());
}

PyObject *detect_gpu_backends_impl(PyObject *, const HostprobeState &st) noexcept {
    Ref result = new_gpu_result(st);
    if (!result) return nullptr;
    // When the registry succeeds, nvidia-smi is never run.
    if (gpu_from_registry(result.get(), st)) return result.release();
    if (!pyglue::catch_exception()) return nullptr;
    // The registry could not answer; the driver's own tool may still see GPUs.
    if (!gpu_from_nvidia_smi(result.get(), st) && !pyglue::catch_exception()) return nullptr;
    return result.release();
}

// ===========================================================================
// Interpreter

/// Whether the interpreter's `_xxsubinterpreters` module imports. Callers
/// read the answer as "that module is available": interpreters that ship
/// sub-interpreters under another name answer False.
int subinterpreters_importable(const HostprobeState &st) noexcept {
    Ref mod = pyglue::import_module(st[Name::mod_xxsubinterpreters]);
    // Only ImportError and its subclasses, such as ModuleNotFoundError, count as "not available".
    // Any other error from the import propagates.
    if (mod) return 1;
    if (!PyErr_ExceptionMatches(PyExc_ImportError)) return -1;
    PyErr_Clear();
    return 0;
}

PyObject *detect_python_version_impl(PyObject *module, const HostprobeState &st) noexcept {
    Ref sys = pyglue::module_global(module, st[Name::sys]);
    Ref info = sys ? attr(sys.get(), st[Name::version_info]) : Ref();
    Ref major = info ? attr(info.get(), st[Name::major]) : Ref();
    Ref minor = major ? attr(info.get(), st[Name::minor]) : Ref();
    Ref micro = minor ? attr(info.get(), st[Name::micro]) : Ref();
    // %S formats each part with str(), so 3, 12 and 1 give "3.12.1".
    Ref version = micro ? Ref::steal(PyUnicode_FromFormat("%S.%S.%S", major.get(), minor.get(), micro.get()))
                        : Ref();
    if (!version) return nullptr;
    // Compares version_info with (3, 12) as tuples. (3, 11, 9, ...) is below and skips the import
    // entirely; (3, 12, 0, ...) counts as reaching it, because a longer tuple with an equal prefix
    // compares greater.
    int recent = PyObject_RichCompareBool(info.get(), st.version_floor, Py_GE);
    if (recent < 0) return nullptr;
    int subinterpreters = recent ? subinterpreters_importable(st) : 0;
    if (subinterpreters < 0) return nullptr;
    // PyTuple_Pack takes its own references; the local Refs release theirs on return.
    return PyTuple_Pack(2, version.get(), subinterpreters ? Py_True : Py_False);
}

// ===========================================================================
// Combined capabilities

double seconds(PyObject *clock) noexcept {
    Ref t = Ref::steal(PyObject_CallNoArgs(clock));
    // On failure it returns -1.0 with the error from the call or the float conversion set.
    return t ? PyFloat_AsDouble(t.get()) : -1.0;
}

/// perf_counter() of the module's `time`, as a double; -1.0 with an error set
/// on failure (a clock reading of -1.0 is told apart by the error indicator).
double perf_counter(PyObject *module, const HostprobeState &st) noexcept {
    Ref time = pyglue::module_global(module, st[Name::time]);
    Ref clock = time ? attr(time.get(), st[Name::perf_counter]) : Ref();
    // Both time and perf_counter are looked up at each call, so a replaced time module or clock is
    // the one read.
    return clock ? seconds(clock.get()) : -1.0;
}

bool set_elapsed_ms(PyObject *caps, PyObject *module, const HostprobeState &st, double start) noexcept {
    double now = perf_counter(module, st);
    // -1.0 is a failure only when an error is also pending, the convention PyFloat_AsDouble uses.
    if (now == -1.0 && PyErr_Occurred()) return false;
    // Example: start 10.0 and now 10.25 give 250.0 ms.
    Ref ms = Ref::steal(PyFloat_FromDouble((now - start) * 1000.0));
    return ms && set_item(caps, st[Name::detection_time_ms], ms.get());
}

bool set_attr_item(PyObject *caps, PyObject *key, PyObject *obj, PyObject *name) noexcept {
    Ref v = attr(obj, name);
    return v && set_item(caps, key, v.get());
}

bool set_call_item(PyObject *caps, PyObject *key, PyObject *obj, PyObject *method) noexcept {
    Ref v = pyglue::call_method(obj, method);
    return v && set_item(caps, key, v.get());
}

// The probe is fetched from the module's globals at call time, so a replacement function assigned
// to the module is what runs. Its return value is stored as is.
bool set_probe_item(PyObject *caps, PyObject *key, PyObject *module, PyObject *probe_name) noexcept {
    Ref probe = pyglue::module_global(module, probe_name);
    Ref v = probe ? Ref::steal(PyObject_CallNoArgs(probe.get())) : Ref();
    return v && set_item(caps, key, v.get());
}

/// The full result; false with the error pending when any step raised.
bool gather_capabilities(PyObject *caps, PyObject *module, const HostprobeState &st, double start) noexcept {
    // Insertion order here is the call order, and it gives the key order of the returned
    // dictionary.
    if (!set_probe_item(caps, st[Name::physical_cores], module, st[Name::detect_physical_cores]) ||
        !set_probe_item(caps, st[Name::numa_nodes], module, st[Name::detect_numa_nodes]))
        return false;

    Ref probe = pyglue::module_global(module, st[Name::detect_gpu_backends]);
    Ref backend_info = probe ? Ref::steal(PyObject_CallNoArgs(probe.get())) : Ref();
    if (!backend_info) return false;
    // Only the eight listed keys are copied. A replaced detect_gpu_backends must return a mapping
    // holding all of them, because a missing key raises and sends the whole call to the fallback.
    for (Name key : kGpuKeys) {
        Ref v = Ref::steal(PyObject_GetItem(backend_info.get(), st[key]));
        if (!v || !set_item(caps, st[key], v.get())) return false;
    }

    probe = pyglue::module_global(module, st[Name::detect_python_version]);
    Ref version_info = probe ? Ref::steal(PyObject_CallNoArgs(probe.get())) : Ref();
    Ref version, subinterpreters;
    // The version probe's result must split into exactly two parts: the version string and the
    // sub-interpreter flag.
    if (!version_info || !pyglue::unpack_pair(version_info.get(), &version, &subinterpreters)) return false;
    if (!set_item(caps, st[Name::python_version], version.get()) ||
        !set_item(caps, st[Name::subinterpreter_support], subinterpreters.get()))
        return false;

    Ref sys = pyglue::module_global(module, st[Name::sys]);
    if (!sys || !set_attr_item(caps, st[Name::platform], sys.get(), st[Name::platform])) return false;
    Ref time = pyglue::module_global(module, st[Name::time]);
    // detected_at is time.time() of the module's time, a wall-clock value, while detection_time_ms
    // comes from perf_counter.
    if (!time || !set_call_item(caps, st[Name::detected_at], time.get(), st[Name::time])) return false;
    return set_item(caps, st[Name::detector], st[Name::native]) && set_elapsed_ms(caps, module, st, start);
}

/// The degraded result that replaces everything when a probe raised.
Ref fallback_capabilities(PyObject *module, const HostprobeState &st, PyObject *error, double start) noexcept {
    Ref caps = Ref::steal(PyDict_New());
    if (!caps) return {};
    // The fallback runs no probes: it uses os.cpu_count() or 1 for cores, without the affinity
    // query, and a fixed single NUMA node.
    Ref cores = cpu_count_or_one(module, st);
    if (!cores || !set_item(caps.get(), st[Name::physical_cores], cores.get())) return {};
    Ref one = Ref::steal(PyLong_FromLong(1));
    if (!one || !set_item(caps.get(), st[Name::numa_nodes], one.get())) return {};
    Ref gpu = new_gpu_result(st);
    // Merging the GPU start dictionary keeps its key order after the two CPU keys.
    if (!gpu || PyDict_Update(caps.get(), gpu.get()) < 0) return {};

    Ref sys = pyglue::module_global(module, st[Name::sys]);
    Ref info = sys ? attr(sys.get(), st[Name::version_info]) : Ref();
    Ref major = info ? attr(info.get(), st[Name::major]) : Ref();
    Ref minor = major ? attr(info.get(), st[Name::minor]) : Ref();
    // The fallback stores only "major.minor", unlike the three-part string that
    // detect_python_version returns, and always reports no sub-interpreter support.
    Ref version = minor ? Ref::steal(PyUnicode_FromFormat("%S.%S", major.get(), minor.get())) : Ref();
    if (!version || !set_item(caps.get(), st[Name::python_version], version.get()) ||
        !set_bool(caps.get(), st[Name::subinterpreter_support], false))
        return {};

    // sys cannot be null here: had it been missing, version would be empty and the function would
    // already have returned.
    if (!set_attr_item(caps.get(), st[Name::platform], sys.get(), st[Name::platform])) return {};
    Ref time = pyglue::module_global(module, st[Name::time]);
    if (!time || !set_call_item(caps.get(), st[Name::detected_at], time.get(), st[Name::time])) return {};
    if (!set_item(caps.get(), st[Name::detector], st[Name::native_fallback])) return {};
    // str(error) becomes the "error" value; the exception object itself is not stored.
    Ref message = Ref::steal(PyObject_Str(error));
    if (!message || !set_item(caps.get(), st[Name::error], message.get())) return {};
    // Any failure up to this point drops the whole fallback dictionary.
    if (!set_elapsed_ms(caps.get(), module, st, start)) return {};
    return caps;
}

PyObject *detect_capabilities_impl(PyObject *module, const HostprobeState &st) noexcept {
    Ref caps = Ref::steal(PyDict_New());
    if (!caps) return nullptr;
    // start is read before the probes, so the elapsed time in either result also covers a failed
    // first attempt.
    double start = perf_counter(module, st);
    if (start == -1.0 && PyErr_Occurred()) return nullptr;
    if (gather_capabilities(caps.get(), module, st, start)) return caps.release();
    // The dictionary that gather_capabilities partly filled is discarded; the fallback builds a
    // fresh one.
    Ref error = pyglue::catch_exception();
    if (!error) return nullptr;
    caps = fallback_capabilities(module, st, error.get(), start);
    // If the fallback also fails, the caught probe error is handed to chain_context along with the
    // new pending error.
    if (!caps) pyglue::chain_context(error.get());
    return caps.release();
}

// ===========================================================================
// Python binding

using DetectPhysicalCores = pyglue::Function<"detect_physical_cores", "",
    "Number of logical CPUs this process may run on (its affinity set), at least 1.">;

using DetectNumaNodes = pyglue::Function<"detect_numa_nodes", "",
    "Number of NUMA nodes of the machine, 1 when the platform does not tell.">;

using DetectGpuBackends = pyglue::Function<"detect_gpu_backends", "",
    "A new dict describing the GPU back-ends: has_gpu, gpu_count, gpu_memory_mb,\n"
    "cuda_available, rocm_available, oneapi_available, active_backend and\n"
    "backend_version. Asks velmora.gpu.accelreg first and, when that fails,\n"
    "nvidia-smi (at most 0.5 s).">;

using DetectPythonVersion = pyglue::Function<"detect_python_version", "",
    "(version, has_subinterpreters): the interpreter's \"major.minor.micro\" and\n"
    "whether it offers sub-interpreters.">;

using DetectCapabilities = pyglue::Function<"detect_capabilities", "",
    "A new dict combining all probes with platform, detected_at, detector and\n"
    "detection_time_ms. If a probe raises, a conservative dict with detector\n"
    "\"native_fallback\" and the error text under \"error\" is returned instead.">;

/// The probes take no arguments. Extra positional arguments are refused in the
/// words the interpreter uses for a C function without parameters, which
/// callers already match on.
template <class Probe, PyObject *(*Impl)(PyObject *, const HostprobeState &)>
PyObject *probe(PyObject *module, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames) noexcept {
    // Any argument, positional or keyword, makes the call fail before the probe runs. The state is
    // taken from the module the function is bound to.
    if (!pyglue::bind_no_arguments(Probe::name, args, nargs, kwnames)) return nullptr;
    return Impl(module, *get_state(module));
}

// The list ends with the all-null sentinel entry that PyModule_AddFunctions stops at.
PyMethodDef module_functions[] = {
    DetectPhysicalCores::entry(probe<DetectPhysicalCores, detect_physical_cores_impl>),
    DetectNumaNodes::entry(probe<DetectNumaNodes, detect_numa_nodes_impl>),
    DetectGpuBackends::entry(probe<DetectGpuBackends, detect_gpu_backends_impl>),
    DetectPythonVersion::entry(probe<DetectPythonVersion, detect_python_version_impl>),
    DetectCapabilities::entry(probe<DetectCapabilities, detect_capabilities_impl>),
    {nullptr, nullptr, 0, nullptr},
};

// sys, os and time are bound as module globals first. Every probe then finds them through
// module_global, and a caller can replace them on the module.
int exec_module(PyObject *module) {
    HostprobeState *st = get_state(module);
    if (!pyglue::import_into(module, "sys") || !pyglue::import_into(module, "os") ||
        !pyglue::import_into(module, "time"))
        return -1;
    if (PyModule_AddFunctions(module, module_functions) < 0) return -1;
    // Texts are interned in list order, so names[i] matches the enumerator with value i.
    for (int i = 0; i < kNameCount; ++i)
        if (!pyglue::intern(&st->names[i], kNameText[i])) return -1;
    st->version_floor = Py_BuildValue("(ii)", 3, 12);
    st->nvidia_timeout = PyFloat_FromDouble(0.5);
    st->run_kwnames = Py_BuildValue("(sss)", "capture_output", "timeout", "check");
    st->windll_kwnames = Py_BuildValue("(s)", "use_last_error");
    st->mib_per_gib = PyLong_FromLong(1024);
    st->registry_names = Py_BuildValue("(ss)", "GPUAccelreg", "GPUBackendKind");
    st->wintypes_names = Py_BuildValue("(s)", "wintypes");
    // All constants are checked together: a failed construction leaves its field null with the
    // error set. Returning -1 makes module execution fail.
    if (!st->version_floor || !st->nvidia_timeout || !st->run_kwnames || !st->windll_kwnames || !st->mib_per_gib ||
        !st->registry_names || !st->wintypes_names)
        return -1;
    return 0;
}

}  // namespace

// The module is registered with HostprobeState as its per-module state and exec_module as the step
// that fills it.
PYGLUE_MODULE(hostprobe, "velmora.native.hostprobe", HostprobeState, exec_module, nullptr,
              "Host capability probes: usable CPUs, NUMA nodes, GPU back-ends and the interpreter.")
