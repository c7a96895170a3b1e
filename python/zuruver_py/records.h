// Memory-record methods of Client and the memory view's own methods. Each follows the call
// protocol of the gate (client.h).
#pragma once

#include <Python.h>

namespace zuruver::py {

PyObject* client_put(PyObject* self, PyObject* args, PyObject* kwargs);
PyObject* client_count(PyObject* self, PyObject* args, PyObject* kwargs);
PyObject* client_delete_by_filter(PyObject* self, PyObject* args, PyObject* kwargs);
PyObject* client_list_namespaces(PyObject* self, PyObject* unused);
PyObject* client_put_batch(PyObject* self, PyObject* args, PyObject* kwargs);
PyObject* client_put_batch_raw(PyObject* self, PyObject* args, PyObject* kwargs);
PyObject* client_supersede(PyObject* self, PyObject* args, PyObject* kwargs);
PyObject* client_purge_expired(PyObject* self, PyObject* unused);

// The memory view's own methods; `client` is the view's Client.
PyObject* memory_get(PyObject* client, PyObject* args, PyObject* kwargs);
PyObject* memory_delete(PyObject* client, PyObject* args, PyObject* kwargs);
PyObject* memory_list(PyObject* client, PyObject* args, PyObject* kwargs);

}  // namespace zuruver::py
