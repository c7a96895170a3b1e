// Node methods of Client (insert_node, get_node, delete_node, add_edge), the query methods
// (query, query_structured) and the node dict.
#pragma once

#include <Python.h>

#include <string>
#include <vector>

#include "memory/record.h"
#include "query/entry.h"

namespace zuruver::py {

// Appends the Client method entries of this file (no sentinel).
void append_node_query_methods(std::vector<PyMethodDef>& out);

// The node dict: twelve keys in a fixed order; null with the error set on failure.
PyObject* node_to_pydict(const memory::NodeRecord& node);

// The text form of a query result, as Client.query returns it. Needs no interpreter lock.
std::string render_query_text(const query::QueryResult& result);

}  // namespace zuruver::py
