// Graph traversal and algorithm methods of Client.
#pragma once

#include <Python.h>

#include "core/types.h"

namespace zuruver::py {

// A Python int in [0, 2^128) as a node id: TypeError for other types, OverflowError out of
// range, each with the note naming `param`.
bool extract_node_id(PyObject* obj, const char* param, NodeId& out);

PyObject* client_graph_bfs(PyObject* self, PyObject* args, PyObject* kwargs);
PyObject* client_graph_dfs(PyObject* self, PyObject* args, PyObject* kwargs);
PyObject* client_graph_bfs_filtered(PyObject* self, PyObject* args, PyObject* kwargs);
PyObject* client_graph_topological_sort(PyObject* self, PyObject* args, PyObject* kwargs);
PyObject* client_graph_is_dag(PyObject* self, PyObject* args, PyObject* kwargs);
PyObject* client_graph_page_rank(PyObject* self, PyObject* args, PyObject* kwargs);
PyObject* client_graph_degree_centrality(PyObject* self, PyObject* args, PyObject* kwargs);

}  // namespace zuruver::py
