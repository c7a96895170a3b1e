// Export and import methods of Client: JSON Lines export files, their import, and the framed
// byte-stream bulk import from a file or from bytes.
#pragma once

#include <Python.h>

#include <vector>

namespace zuruver::py {

// Appends the Client method entries of this file (no sentinel).
void append_export_methods(std::vector<PyMethodDef>& out);

}  // namespace zuruver::py
