// Graph traversal and algorithm methods of Client.
#pragma once

#include <Python.h>

namespace zuruver::py {

PyObject* client_graph_bfs(PyObject* self, PyObject* args, PyObject* kwargs);
PyObject* client_graph_dfs(PyObject* self, PyObject* args, PyObject* kwargs);
PyObject* client_graph_bfs_filtered(PyObject* self, PyObject* args, PyObject* kwargs);
PyObject* client_graph_topological_sort(PyObject* self, PyObject* args, PyObject* kwargs);
PyObject* client_graph_is_dag(PyObject* self, PyObject* args, PyObject* kwargs);
PyObject* client_graph_page_rank(PyObject* self, PyObject* args, PyObject* kwargs);
PyObject* client_graph_degree_centrality(PyObject* self, PyObject* args, PyObject* kwargs);

}  // namespace zuruver::py
