// Search methods of Client: hybrid, multi-namespace, pure vector and similar-to-key searches,
// explanations, snippets, and the batched searches that run on every core.
#pragma once

#include <Python.h>

#include <span>

#include "search/types.h"

namespace zuruver::py {

// The Client method-table entries of this file (no terminating entry).
std::span<const PyMethodDef> search_method_entries();

// The explanation as a dict: "route", "hits", "fusion_report" (None when absent). A new
// reference, or null with the error set.
PyObject* search_explanation_to_pydict(const search::SearchExplanation& explanation);

}  // namespace zuruver::py
