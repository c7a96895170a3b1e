// Python values to engine values and back. Every function runs with the interpreter lock held and
// reports a refusal as a set Python exception (the bool/optional result says whether one is set).
#pragma once

#include <Python.h>

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/field_value.h"
#include "core/filter_op.h"
#include "core/vector.h"
#include "index/cp_index.h"
#include "memory/filters.h"
#include "memory/record.h"

namespace zuruver::py {

using index::IndexType;

inline constexpr std::uint64_t kMaxK = 10000;

using FilterItem = memory::MemoryFilterItem;
using SparseVector = memory::SparseVector;

bool py_any_to_value(PyObject* obj, Value& out);
// Any sequence but a str, each element as by float(), narrowed to 32 bits. No note added.
bool read_float_sequence(PyObject* obj, std::vector<float>& out);
// A new Python object for the value (a datetime comes back aware, in UTC); null on failure.
PyObject* value_to_py(const Value& value);
// Stores value_to_py(value) under `name` in `dict`; false with the error set on failure.
bool set_python_value(PyObject* dict, const std::string& name, const Value& value);

bool py_dict_to_metadata(PyObject* obj, FieldMap& out);
bool py_dict_to_filter_ops(PyObject* obj, std::vector<FilterItem>& out);
// Absent for None and an empty dict.
bool py_dict_to_sparse_vector(PyObject* obj, std::optional<SparseVector>& out);
bool extract_vector(PyObject* obj, std::vector<float>& out);
// A NumPy float32 array holding a copy of the floats; Py_None (new reference) when NumPy is not
// installed; null with the error set otherwise.
PyObject* try_numpy_array(const std::vector<float>& data);

bool check_lens(std::optional<std::size_t> payloads, std::optional<std::size_t> metadatas,
                std::optional<std::size_t> namespaces, std::optional<std::size_t> ttls,
                std::size_t keys);
bool parse_search_method(const std::optional<std::string>& text, std::optional<IndexType>& out);
bool parse_distance_metric(const std::optional<std::string>& text, DistanceMetric& out);
// Absent for None.
bool py_valid_window(PyObject* obj, std::optional<memory::ValidWindow>& out);
std::uint64_t clamp_top_k(std::uint64_t k);
// NumPy's bool scalar (not a Python bool, not an int).
bool is_numpy_bool_scalar(PyObject* obj);

}  // namespace zuruver::py
