// Open table and blob files as the versions hold them.
#pragma once

#include "ledra/table/table.h"
#include "ledra/version/version.h"

namespace ledra {

// A version entry for an open table: its id, key range, checksum, global seqno, highest
// seqno (global seqno included) and a reader over the file.
TablePtr make_version_table(Table table);
// A version entry for a finished blob file.
BlobFilePtr make_version_blob_file(BlobFile file);

}  // namespace ledra
