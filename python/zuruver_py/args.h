// Argument parsing with Python's own wording ("Client.put() missing 1 required positional
// argument: 'key'"), so every method reports bad calls the same way, before any engine work.
#pragma once

#include <Python.h>

#include <cstdint>
#include <optional>
#include <span>
#include <string>

namespace zuruver::py {

// Fills out[i] (borrowed; null when an optional parameter was not given) for each name, from
// positional and keyword arguments. The first `required` names must be given. False with the
// TypeError set otherwise. `fullname` is "Client.put()" or "connect()".
bool parse_args(const char* fullname, std::span<const char* const> names, std::size_t required,
                PyObject* args, PyObject* kwargs, PyObject** out);

// Extraction into basic types; a failure raises the extraction's own exception with the note
// "while processing '{param}'". None counts as absent for the optional forms.
bool extract_str(PyObject* obj, const char* param, std::string& out);
bool extract_opt_str(PyObject* obj, const char* param, std::optional<std::string>& out);
bool extract_bool(PyObject* obj, const char* param, bool dflt, bool& out);
bool extract_u64(PyObject* obj, const char* param, std::uint64_t& out);
bool extract_opt_u64(PyObject* obj, const char* param, std::optional<std::uint64_t>& out);

}  // namespace zuruver::py
