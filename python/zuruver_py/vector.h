// `Vector` (an owned float32 array readable by NumPy through the array interface and by plain
// Python as a sequence) and its iterator.
#pragma once

#include <Python.h>

#include <span>

namespace zuruver::py {

// The classes (borrowed references), created on first use; null with an exception set on failure.
PyObject* vector_type();
PyObject* vector_iter_type();

// A new Vector holding a copy of `data`.
PyObject* make_vector(std::span<const float> data);

}  // namespace zuruver::py
