// The grouped views db.memory, db.graph, db.system and db.wiki: thin objects holding their
// client that forward to the Client methods of the same names.
#pragma once

#include <Python.h>

namespace zuruver::py {

// A new view of the given kind over `client` (0 memory, 1 graph, 2 system, 3 wiki).
PyObject* make_view(PyObject* client, int kind);

}  // namespace zuruver::py
