// Result classes: Record, SearchHit, ListResult and ListResultIter. They own engine values and
// convert a field only when its property is read, so a result list costs one object per record.
#pragma once

#include <Python.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "core/types.h"
#include "memory/record.h"

namespace zuruver::py {

PyObject* record_type();
PyObject* search_hit_type();
PyObject* list_result_type();

// New objects taking the values over; null with the error set on failure.
PyObject* make_record(memory::MemoryRecord record);
PyObject* make_search_hit(memory::MemoryRecord record, float score);
PyObject* make_search_hit(std::unique_ptr<memory::MemoryRecord> record, float score);
PyObject* make_list_result(std::vector<memory::MemoryRecord> records,
                           std::optional<std::uint64_t> next_cursor);

// Frees the records of this thread's Record and SearchHit objects that were dropped since the
// last call. Needs no interpreter lock: engine calls make it once they have let the lock go.
void free_released_records();

// An unsigned 128-bit value as a Python int.
PyObject* u128_to_py(u128 v);

}  // namespace zuruver::py
