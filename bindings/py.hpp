#pragma once
// Shared machinery of the bindings: owned references, the guard that keeps
// C++ exceptions out of the interpreter, per-object claims, the object layout
// and lazily created heap types.

#include "compat.hpp"

#include <cxxabi.h>

#include <cstddef>
#include <cstdint>

#include <new>
#include <string_view>
#include <type_traits>
#include <utility>

#include "../engine/image.hpp"
#include "../engine/pattern.hpp"
#include "../engine/pool.hpp"
#include "../engine/xlsx/error.hpp"

namespace tablomir::py {

// Set while this thread takes the interpreter back after working without
// it. An interpreter that is exiting ends its other threads right there, by
// unwinding their stacks without giving them the interpreter: destructors
// then run without it and must leave Python objects alone. What they would
// have released stays allocated; the process is ending.
inline thread_local bool t_reattaching __attribute__((tls_model("initial-exec"))) = false;
inline bool thread_exiting() noexcept { return t_reattaching; }

// An owned reference; released on scope exit.
class Ref {
public:
    Ref() noexcept = default;
    explicit Ref(PyObject* owned) noexcept : p_(owned) {}
    Ref(Ref&& o) noexcept : p_(std::exchange(o.p_, nullptr)) {}
    Ref& operator=(Ref&& o) noexcept {
        std::swap(p_, o.p_);
        return *this;
    }
    Ref(const Ref&) = delete;
    Ref& operator=(const Ref&) = delete;
    ~Ref() {
        if (p_ && !thread_exiting()) Py_DECREF(p_);
    }
    static Ref borrowed(PyObject* p) noexcept {
        Py_XINCREF(p);
        return Ref(p);
    }
    PyObject* get() const noexcept { return p_; }
    PyObject* release() noexcept { return std::exchange(p_, nullptr); }
    explicit operator bool() const noexcept { return p_ != nullptr; }

private:
    PyObject* p_ = nullptr;
};

// tablomir.XlsxError (a ValueError): a workbook file that cannot be read,
// or a workbook the format cannot hold.
PyObject* xlsx_error_type();

// The exception type for a broken engine invariant; derives from
// BaseException so that `except Exception` does not swallow it.
PyObject* internal_error_type();
void raise_internal_error(const char* what);

// Runs a binding body; a C++ exception becomes MemoryError (allocation
// failure), RuntimeError (the pattern engine failed on a text, or a fork
// from a signal handler left a child in a parallel call) or the
// internal-error type, never a crash. The unwinding by which an exiting
// interpreter ends a thread passes through: it is not an error, and it
// cannot be stopped. (That unwinding carries no exception object, so the
// undefined-behaviour sanitizer's check of the reference its catch binds
// would report it.)
template <class F>
[[gnu::no_sanitize_undefined]] auto guarded(F&& body) -> decltype(body()) {
    using R = decltype(body());
    try {
        return body();
    } catch (abi::__forced_unwind&) {
        throw;
    } catch (const std::bad_alloc&) {
        PyErr_NoMemory();
    } catch (const PatternRunError& e) {
        PyErr_SetString(PyExc_RuntimeError, e.what());
    } catch (const ForkedDuringCall& e) {
        PyErr_SetString(PyExc_RuntimeError, e.what());
    } catch (const xlsx::FileError& e) {
        if (PyObject* type = xlsx_error_type()) PyErr_SetString(type, e.what());
    } catch (const ImageError& e) {
        PyErr_SetString(PyExc_ValueError, e.what());
    } catch (const Interrupted&) {
        // A poll ended the call with the signal handler's exception set;
        // every frame that polls catches this, so this is a fault.
        if (!PyErr_Occurred()) raise_internal_error("a call ended by a poll has no exception set");
    } catch (const std::exception& e) {
        raise_internal_error(e.what());
    } catch (...) {
        raise_internal_error("unknown engine failure");
    }
    if constexpr (std::is_pointer_v<R>) return nullptr;
    else return R(-1);
}

// ---- objects ----

// The per-object claim: > 0 counts shared claims, -1 marks an exclusive one.
// Taken on `self` by every call; a conflicting claim fails at once.
enum class ClaimKind { Shared, Exclusive };

struct ObjectBase {
    PyObject_HEAD
    int claims;
    uint32_t slot;  // 1 + the object's place in its ObjectBlock, or 0 when it has memory of its own
};

class Claim {
public:
    Claim(PyObject* self, ClaimKind kind) noexcept;
    ~Claim();
    Claim(const Claim&) = delete;
    Claim& operator=(const Claim&) = delete;
    explicit operator bool() const noexcept { return self_ != nullptr; }

private:
    ObjectBase* self_;
    ClaimKind kind_;
};

// Every object of the module but the service: a claim counter and one handle.
template <class Handle>
struct Object : ObjectBase {
    Handle handle;
};

template <class Handle>
Handle& handle_of(PyObject* self) {
    return reinterpret_cast<Object<Handle>*>(self)->handle;
}

// Wraps a handle in a new object of `type`; returns nullptr with an
// exception set on failure.
template <class Handle>
PyObject* wrap(PyTypeObject* type, Handle handle) {
    auto* obj = PyObject_New(Object<Handle>, type);
    if (!obj) return nullptr;
    obj->claims = 0;
    obj->slot = 0;
    new (&obj->handle) Handle(std::move(handle));
    return reinterpret_cast<PyObject*>(obj);
}

// The objects of a long result list are made together, in one block of
// memory that goes when the last of them does. One by one, a search that
// finds a million cells spent more on allocating and freeing their objects
// than on finding them, and the interpreter's allocator returned the freed
// memory to the system, so the next such search faulted every page in
// again. One block takes one allocation, and the C library keeps a block it
// has just had back for the next one of its size. The types whose lists are
// made so free their objects with free_object.
struct ObjectBlock {
    size_t live;  // objects of the block not yet freed
};
inline constexpr size_t kBlockHeader = 16;
static_assert(sizeof(ObjectBlock) <= kBlockHeader && kBlockHeader % alignof(std::max_align_t) == 0);

// tp_free of those types.
template <class Handle>
void free_object(void* p) {
    auto* obj = static_cast<Object<Handle>*>(p);
    if (obj->slot == 0) {
        PyObject_Free(p);
        return;
    }
    char* first = reinterpret_cast<char*>(obj - (obj->slot - 1));
    auto* block = reinterpret_cast<ObjectBlock*>(first - kBlockHeader);
    if (--block->live == 0) PyMem_RawFree(block);
}

// A list of n new objects of `type`, the i-th holding make(i); objects of
// one block when the list is long. Returns nullptr with an exception set
// on failure.
template <class Handle, class Make>
PyObject* object_list(PyTypeObject* type, size_t n, Make&& make) {
    static_assert(std::is_nothrow_invocable_r_v<Handle, Make&, size_t>);
    Ref list(PyList_New(Py_ssize_t(n)));
    if (!list) return nullptr;
    constexpr size_t kOneByOneBelow = 8;
    if (n < kOneByOneBelow || n >= UINT32_MAX) {
        for (size_t i = 0; i < n; ++i) {
            PyObject* item = wrap(type, make(i));
            if (!item) return nullptr;
            PyList_SET_ITEM(list.get(), Py_ssize_t(i), item);
        }
        return list.release();
    }
    void* raw = n > (PY_SSIZE_T_MAX - kBlockHeader) / sizeof(Object<Handle>)
                    ? nullptr
                    : PyMem_RawMalloc(kBlockHeader + n * sizeof(Object<Handle>));
    if (!raw) return PyErr_NoMemory();
    new (raw) ObjectBlock{n};
    auto* objects = reinterpret_cast<Object<Handle>*>(static_cast<char*>(raw) + kBlockHeader);
    for (size_t i = 0; i < n; ++i) {
        Object<Handle>* obj = objects + i;
        PyObject_Init(reinterpret_cast<PyObject*>(obj), type);
        obj->claims = 0;
        obj->slot = uint32_t(i + 1);
        new (&obj->handle) Handle(make(i));
        PyList_SET_ITEM(list.get(), Py_ssize_t(i), reinterpret_cast<PyObject*>(obj));
    }
    return list.release();
}

template <class Handle>
void dealloc_object(PyObject* self) {
    PyTypeObject* type = Py_TYPE(self);
    handle_of<Handle>(self).~Handle();
    type->tp_free(self);
    Py_DECREF(type);
}

// A heap type from its slot table, created on first use and kept for the life of
// the process.
PyTypeObject* cached_type(PyTypeObject*& slot, PyType_Spec& type_spec, PyObject* base = nullptr);

// ---- results ----

inline PyObject* str_from(std::string_view text) {
    return PyUnicode_DecodeUTF8(text.data(), Py_ssize_t(text.size()), nullptr);
}

template <class T>
PyObject* optional_str(const T& maybe_text) {
    if (!maybe_text) Py_RETURN_NONE;
    return str_from(*maybe_text);
}

// A list built from a sequence by `make`, which returns a new reference or
// nullptr with an exception set.
template <class Seq, class Make>
PyObject* list_of(const Seq& items, Make&& make) {
    Ref list(PyList_New(Py_ssize_t(items.size())));
    if (!list) return nullptr;
    Py_ssize_t i = 0;
    for (const auto& item : items) {
        PyObject* element = make(item);
        if (!element) return nullptr;
        PyList_SET_ITEM(list.get(), i++, element);
    }
    return list.release();
}

// ---- property helpers ----

// A setter slot given NULL means `del obj.attr`.
inline int refuse_delete(PyObject* value) {
    if (value) return 0;
    PyErr_SetString(PyExc_AttributeError, "can't delete attribute");
    return -1;
}

}  // namespace tablomir::py

namespace tablomir::py {

// ---- entry points ----
// Each binding body is wrapped once: the C++ guard, then the claim on self.

using FastBody = PyObject* (*)(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);

template <FastBody Body, ClaimKind Kind = ClaimKind::Shared>
PyObject* method(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return guarded([&]() -> PyObject* {
        Claim claim(self, Kind);
        if (!claim) return nullptr;
        return Body(self, args, nargs, kwnames);
    });
}

// A module-level function: the C++ guard only (a module takes no claim).
template <FastBody Body>
PyObject* function(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return guarded([&]() -> PyObject* { return Body(self, args, nargs, kwnames); });
}

template <PyObject* (*Body)(PyObject*)>
PyObject* getter(PyObject* self, void*) {
    return guarded([&]() -> PyObject* {
        Claim claim(self, ClaimKind::Shared);
        if (!claim) return nullptr;
        return Body(self);
    });
}

template <int (*Body)(PyObject*, PyObject*), ClaimKind Kind = ClaimKind::Shared>
int setter(PyObject* self, PyObject* value, void*) {
    if (refuse_delete(value) < 0) return -1;
    return guarded([&]() -> int {
        Claim claim(self, Kind);
        if (!claim) return -1;
        return Body(self, value);
    });
}

template <PyObject* (*Body)(PyObject*)>
PyObject* unary(PyObject* self) {
    return getter<Body>(self, nullptr);
}

// Casts a method-table entry of the fastcall-with-keywords kind.
template <auto F>
constexpr PyCFunction as_cfunction() {
    return reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(F));
}

}  // namespace tablomir::py
