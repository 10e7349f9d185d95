/*
 * Defines the internal-error type, the per-object claim and the heap-type cache. A Claim holds the
 * object's claims counter for a call's length: shared claims count up from zero, an exclusive one
 * sets -1, and a conflict fails at once with RuntimeError.
 */
#include "py.hpp"

namespace tablomir::py {

PyObject* internal_error_type() {
    // Made on first call; a failed creation leaves it null, so a later call tries again.
    static PyObject* type = nullptr;
    if (!type)
        type = PyErr_NewExceptionWithDoc("tablomir.InternalError",
                                         "An invariant of the engine was broken; derives from BaseException.",
                                         PyExc_BaseException, nullptr);
    return type;
}

void raise_internal_error(const char* what) {
    PyObject* type = internal_error_type();
    if (!type) return;  // creating the type failed; its exception is set
    PyErr_SetString(type, what);
}

Claim::Claim(PyObject* self, ClaimKind kind) noexcept : self_(reinterpret_cast<ObjectBase*>(self)), kind_(kind) {
    int& claims = self_->claims;
    // A counter of 2 admits a shared claim (to 3) but no exclusive one; -1 admits neither.
    const bool free = kind == ClaimKind::Shared ? claims >= 0 : claims == 0;
    if (!free) {
        PyErr_SetString(PyExc_RuntimeError,
                        kind == ClaimKind::Shared ? "object is already claimed exclusively by a running call"
                                                  : "object is already claimed by a running call");
        // A null self_ makes the claim false and keeps the destructor off the counter.
        self_ = nullptr;
        return;
    }
    claims = kind == ClaimKind::Shared ? claims + 1 : -1;
}

Claim::~Claim() {
    if (!self_ || thread_exiting()) return;
    int& claims = self_->claims;
    claims = kind_ == ClaimKind::Shared ? claims - 1 : 0;
}

PyTypeObject* cached_type(PyTypeObject*& slot, PyType_Spec& type_spec, PyObject* base) {
    // A failed creation leaves the slot null, so the next call retries.
    if (!slot) slot = reinterpret_cast<PyTypeObject*>(PyType_FromSpecWithBases(&type_spec, base));
    return slot;
}

}  // namespace tablomir::py
