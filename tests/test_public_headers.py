"""The shipped C headers, as another extension module written in C uses them:
each compiles as C11 and as C++ with warnings as errors, all of them in one
translation unit, and each one's import function finds its module's table and
reaches one operation through it. The extension is built with the interpreter's
own C compiler and used in a child interpreter, so a wrong table layout fails a
test instead of the run."""

import pathlib
import re
import shlex
import shutil
import subprocess
import sys
import sysconfig
import textwrap

import pytest

import velmora

SOURCE_INCLUDE = pathlib.Path(__file__).resolve().parents[1] / "src" / "velmora" / "include"

# Header name -> dotted name of the module whose capsule it describes.
MODULES = {
    "slabkit": "velmora.memory.slabkit",
    "syncore": "velmora.memory.syncore",
    "fitindex": "velmora.memory.fitindex",
    "tierwise": "velmora.jit.tierwise",
    "devplan": "velmora.gpu.devplan",
    "tallyhub": "velmora.monitoring.tallyhub",
}

C_SOURCE = r"""
#include <Python.h>
@INCLUDES@

static PyObject *wrong_type(void) {
    PyErr_SetString(PyExc_TypeError, "not an instance of the table's type");
    return NULL;
}

/* Each function imports its module's table afresh and calls one operation. */

static PyObject *slabkit_checksum(PyObject *self, PyObject *header) {
    const VelmoraSlabkit_CAPI *api = VelmoraSlabkit_Import();
    (void)self;
    if (api == NULL) return NULL;
    if (!PyObject_TypeCheck(header, api->FastSlabHeaderOps_Type)) return wrong_type();
    return PyLong_FromLong((long)api->FastSlabHeaderOps_ops->compute_checksum(header));
}

static PyObject *syncore_increment(PyObject *self, PyObject *args) {
    PyObject *counter;
    long long delta;
    const VelmoraSyncore_CAPI *api;
    (void)self;
    if (!PyArg_ParseTuple(args, "OL", &counter, &delta)) return NULL;
    if ((api = VelmoraSyncore_Import()) == NULL) return NULL;
    if (!PyObject_TypeCheck(counter, api->AtomicCounter_Type)) return wrong_type();
    return PyLong_FromLongLong((long long)api->AtomicCounter_ops->_c_increment(counter, (int64_t)delta));
}

/* (size, blocks of that size, front block) of the tree node of exactly `size`. */
static PyObject *fitindex_find(PyObject *self, PyObject *args) {
    PyObject *tree;
    unsigned long long size;
    const VelmoraFitindex_CAPI *api;
    VelmoraFitindex_RBNode *node;
    (void)self;
    if (!PyArg_ParseTuple(args, "OK", &tree, &size)) return NULL;
    if ((api = VelmoraFitindex_Import()) == NULL) return NULL;
    if (!PyObject_TypeCheck(tree, api->FastRedBlackTree_Type)) return wrong_type();
    node = api->FastRedBlackTree_ops->_find_node(tree, (uint64_t)size);
    if (node == NULL) Py_RETURN_NONE;
    return Py_BuildValue("KKO", (unsigned long long)node->size,
                         (unsigned long long)api->FastRedBlackTree_ops->_count_same_size(tree, node), node->block_obj);
}

static PyObject *tierwise_initial_threshold(PyObject *self, PyObject *config) {
    const VelmoraTierwise_CAPI *api = VelmoraTierwise_Import();
    (void)self;
    if (api == NULL) return NULL;
    if (!PyObject_TypeCheck(config, api->PolicyConfig_Type)) return wrong_type();
    return PyLong_FromLong((long)api->PolicyConfig_ops->get_initial_threshold_fast(config));
}

static PyObject *devplan_safe_limit(PyObject *self, PyObject *available) {
    const VelmoraDevplan_CAPI *api = VelmoraDevplan_Import();
    uint64_t limit;
    (void)self;
    if (api == NULL) return NULL;
    limit = api->ops->calculate_safe_limit(api->module, available, 0.25);
    if (limit == UINT64_MAX && PyErr_Occurred()) return NULL;
    return PyLong_FromUnsignedLongLong((unsigned long long)limit);
}

static PyObject *tallyhub_update(PyObject *self, PyObject *args) {
    PyObject *aggregator;
    Py_ssize_t counter_id;
    double value;
    const VelmoraTallyhub_CAPI *api;
    (void)self;
    if (!PyArg_ParseTuple(args, "Ond", &aggregator, &counter_id, &value)) return NULL;
    if ((api = VelmoraTallyhub_Import()) == NULL) return NULL;
    if (!PyObject_TypeCheck(aggregator, api->CounterAggregator_Type)) return wrong_type();
    if (api->CounterAggregator_ops->update(aggregator, counter_id, value) < 0) return NULL;
    Py_RETURN_NONE;
}

/* The layout version of the table a header's import function accepts. */
#define IMPORT_TABLE(mod, Mod)                                                  \
    if (strcmp(name, #mod) == 0) {                                              \
        const Velmora##Mod##_CAPI *api = Velmora##Mod##_Import();               \
        return api != NULL ? PyLong_FromUnsignedLong(api->abi_version) : NULL;  \
    }

static PyObject *import_table(PyObject *self, PyObject *arg) {
    const char *name = PyUnicode_AsUTF8(arg);
    (void)self;
    if (name == NULL) return NULL;
    IMPORT_TABLE(slabkit, Slabkit)
    IMPORT_TABLE(syncore, Syncore)
    IMPORT_TABLE(fitindex, Fitindex)
    IMPORT_TABLE(tierwise, Tierwise)
    IMPORT_TABLE(devplan, Devplan)
    IMPORT_TABLE(tallyhub, Tallyhub)
    PyErr_SetString(PyExc_KeyError, name);
    return NULL;
}

static PyMethodDef methods[] = {
    {"slabkit_checksum", slabkit_checksum, METH_O, NULL},
    {"syncore_increment", syncore_increment, METH_VARARGS, NULL},
    {"fitindex_find", fitindex_find, METH_VARARGS, NULL},
    {"tierwise_initial_threshold", tierwise_initial_threshold, METH_O, NULL},
    {"devplan_safe_limit", devplan_safe_limit, METH_O, NULL},
    {"tallyhub_update", tallyhub_update, METH_VARARGS, NULL},
    {"import_table", import_table, METH_O, NULL},
    {NULL, NULL, 0, NULL},
};

static struct PyModuleDef module_def = {
    PyModuleDef_HEAD_INIT, "_header_client", NULL, 0, methods, NULL, NULL, NULL, NULL,
};

PyMODINIT_FUNC PyInit__header_client(void) { return PyModule_Create(&module_def); }
"""

WARNINGS = ["-Wall", "-Wextra", "-Werror"]


def include_dir():
    """The headers of the installed package, or the source tree's without them."""
    installed = pathlib.Path(velmora.get_include())
    return installed if list(installed.glob("velmora/*.h")) else SOURCE_INCLUDE


def compiler(var, fallbacks):
    for command in (shlex.split(sysconfig.get_config_var(var) or ""), *([f] for f in fallbacks)):
        if command and shutil.which(command[0]):
            return command
    return None


def headers():
    return sorted(p.stem for p in include_dir().glob("velmora/*.h"))


def abi_version(name):
    text = (include_dir() / "velmora" / f"{name}.h").read_text()
    return int(re.search(rf"#define VELMORA_{name.upper()}_ABI_VERSION (\d+)u", text).group(1))


def compile_command(command, *args):
    result = subprocess.run([*command, f"-I{sysconfig.get_paths()['include']}", f"-I{include_dir()}", *args],
                            capture_output=True, text=True)
    assert result.returncode == 0, result.stdout + result.stderr


@pytest.fixture(scope="module")
def client(tmp_path_factory):
    """Directory holding the C extension `_header_client`, built against every header."""
    cc = compiler("CC", ["cc", "gcc", "clang"])
    if cc is None:
        pytest.skip("no C compiler")
    out = tmp_path_factory.mktemp("header_client")
    source = out / "header_client.c"
    includes = "\n".join(f"#include <velmora/{name}.h>" for name in headers())
    source.write_text(C_SOURCE.replace("@INCLUDES@", includes))
    library = out / ("_header_client" + sysconfig.get_config_var("EXT_SUFFIX"))
    compile_command(cc, "-std=c11", *WARNINGS, "-fPIC", "-shared", str(source), "-o", str(library))
    return out


def run_child(client, code):
    prelude = f"import sys\nsys.path.insert(0, {str(client)!r})\nimport _header_client as h\n"
    result = subprocess.run([sys.executable, "-c", prelude + textwrap.dedent(code)], capture_output=True, text=True)
    assert result.returncode == 0, result.stdout + result.stderr


def test_every_shipped_header_is_covered():
    assert headers() == sorted(MODULES)


def test_headers_compile_together_as_cpp(tmp_path):
    cxx = compiler("CXX", ["c++", "g++", "clang++"])
    if cxx is None:
        pytest.skip("no C++ compiler")
    source = tmp_path / "all.cpp"
    source.write_text("#include <Python.h>\n" + "".join(f"#include <velmora/{n}.h>\n" for n in headers())
                      + "#include <velmora/syncore.h>\n")  # the include guard holds
    for std in ("-std=c++11", "-std=c++20"):
        compile_command(cxx, std, *WARNINGS, "-fsyntax-only", str(source))


def test_one_operation_through_each_capsule(client):
    run_child(client, """
        from velmora.gpu.devplan import calculate_safe_limit
        from velmora.jit.tierwise import PolicyConfig
        from velmora.memory.fitindex import FastRedBlackTree
        from velmora.memory.slabkit import FastSlabHeaderOps
        from velmora.memory.syncore import AtomicCounter
        from velmora.monitoring.tallyhub import create_aggregator

        assert h.slabkit_checksum(FastSlabHeaderOps(3, 32)) == 0x12E8

        counter = AtomicCounter(5)
        assert h.syncore_increment(counter, 2) == 7 and counter.load() == 7
        assert h.syncore_increment(AtomicCounter(2**63 - 1), 1) == -2**63

        tree, first, second = FastRedBlackTree(), object(), object()
        tree.insert(64, first); tree.insert(64, second); tree.insert(32, object())
        with tree.get_write_lock():
            assert h.fitindex_find(tree, 64) == (64, 2, first)
            assert h.fitindex_find(tree, 65) is None

        assert h.tierwise_initial_threshold(PolicyConfig(initial_threshold=50)) == 50

        assert h.devplan_safe_limit(1000) == calculate_safe_limit(1000, 0.25) == 750
        try:
            h.devplan_safe_limit(-1)
        except OverflowError:
            pass
        else:
            raise AssertionError("a negative byte count went through")

        agg = create_aggregator(4)
        h.tallyhub_update(agg, 1, 2.5)
        assert agg.get_stats(1)["count"] == 1 and agg.get_stats(1)["mean"] == 2.5
        try:
            h.tallyhub_update(agg, 4, 1.0)
        except IndexError:
            pass
        else:
            raise AssertionError("a counter id out of range went through")

        for op, obj in [(h.slabkit_checksum, counter), (lambda o: h.syncore_increment(o, 1), tree),
                        (h.tierwise_initial_threshold, agg)]:
            try:
                op(obj)
            except TypeError:
                pass
            else:
                raise AssertionError("an object of another type went through")
    """)


def test_import_functions_check_the_table(client):
    """The import function returns the table whose version is the header's, and
    refuses a table of another version or a capsule of another name with the
    exception set."""
    versions = {name: abi_version(name) for name in MODULES}
    run_child(client, f"""
        import ctypes, importlib

        new_capsule = ctypes.pythonapi.PyCapsule_New
        new_capsule.restype = ctypes.py_object
        new_capsule.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_void_p]

        for name, dotted in {MODULES!r}.items():
            version = {versions!r}[name]
            module = importlib.import_module(dotted)
            real = module._C_API
            assert h.import_table(name) == version, name
            table = (ctypes.c_uint * 16)(version + 1)
            capsule_name = (dotted + "._C_API").encode()
            try:
                module._C_API = new_capsule(ctypes.addressof(table), capsule_name, None)
                try:
                    h.import_table(name)
                except ImportError as e:
                    assert str(e) == f"{{dotted}} C API version {{version + 1}}, expected {{version}}", e
                else:
                    raise AssertionError(name + ": a table of another version was accepted")
                module._C_API = new_capsule(ctypes.addressof(table), b"velmora.other._C_API", None)
                try:
                    h.import_table(name)
                except (AttributeError, ValueError):  # the interpreter's wording of a capsule not found
                    pass
                else:
                    raise AssertionError(name + ": a capsule of another name was accepted")
            finally:
                module._C_API = real
            assert h.import_table(name) == version, name
    """)
