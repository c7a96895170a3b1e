/*
 * Defines the Python objects that carry engine results out to Python: records, search hits, and
 * pages of records with their iterator. The make_ functions take over C++ data and hang it from a
 * freshly allocated Python object, creating the Python type on first use. Properties, indexing and
 * repr then read that data through one shared field lookup, converting it anew on each access.
 * When a record or hit dies, its C++ record goes to a per-thread list that free_released_records
 * empties later, while pages and iterators free theirs at once. The cached type pointers are plain
 * globals, so the functions that build or read objects need the interpreter lock.
 */
#include "zuruver_py/types.h"

#include <fmt/format.h>

#include <cstring>
#include <string>

#include "zuruver_py/args.h"
#include "zuruver_py/convert.h"
#include "zuruver_py/errors.h"
#include "zuruver_py/helpers.h"
#include "zuruver_py/vector.h"

namespace zuruver::py {
namespace {

using memory::MemoryRecord;

// Layout shared by Record and SearchHit, which is why both types can use record_dealloc, getter
// and rec_of. Python hands out raw memory and runs no C++ constructors, so the C++ data sits
// behind a pointer instead of being a member by value.
struct RecordObject {
  PyObject_HEAD MemoryRecord* rec;  // owned
  float score;                      // SearchHit only
};

// Both members are pointers made with new in make_list_result and deleted in list_dealloc, because
// no constructor or destructor runs for the object itself.
struct ListResultObject {
  PyObject_HEAD std::vector<MemoryRecord>* records;  // owned
  std::optional<std::uint64_t>* next_cursor;         // owned
};

struct ListIterObject {
  PyObject_HEAD std::vector<MemoryRecord>* records;  // own copy
  // Index of the next record to hand out; it stays at the record count once the iterator is
  // exhausted.
  std::size_t pos;
};

// Type objects, created on first use and then kept. Each global holds its own reference, and the
// accessors below hand it out without adding one, so callers must not release what they get.
PyObject* g_record = nullptr;
PyObject* g_hit = nullptr;
PyObject* g_list = nullptr;
PyObject* g_list_iter = nullptr;

// Last step of every deallocator here. Instances of heap types own a reference to their type, so
// the type is read before the object's memory goes and released only afterwards; without that
// release each dead object would leak one type reference.
void free_obj(PyObject* self) {
  PyTypeObject* tp = Py_TYPE(self);
  auto fn = reinterpret_cast<freefunc>(PyType_GetSlot(tp, Py_tp_free));
  fn(self);
  Py_DECREF(tp);
}

// Records whose Python objects went away on this thread, freed at its next engine call once the
// interpreter lock is let go: freeing a record's strings, vector and fields is most of what
// dropping a list of hits costs, and under the lock it holds up every other caller.
struct ReleasedRecords {
  // Beyond this many a record is freed at once: a thread that drops results but makes no more
  // engine calls keeps only a few.
  static constexpr std::size_t kMax = 64;
  // Owned pointers, added only by record_dealloc and deleted either by free_all or by the
  // destructor when the thread ends.
  std::vector<MemoryRecord*> recs;
  ~ReleasedRecords() { free_all(); }
  void free_all() {
    for (MemoryRecord* r : recs) delete r;
    recs.clear();
  }
};
// One list per thread, so neither adding to it nor emptying it needs a lock, even when emptying
// runs without the interpreter lock.
thread_local ReleasedRecords tl_released;

// Serves both Record and SearchHit. Starting from an empty list, dropping 100 hits on one thread
// parks the first 64 records and deletes the other 36 on the spot. Only the C++ record is put off;
// the Python object itself is always freed here, under the lock.
void record_dealloc(PyObject* self) {
  MemoryRecord* rec = reinterpret_cast<RecordObject*>(self)->rec;
  if (tl_released.recs.size() < ReleasedRecords::kMax) {
    tl_released.recs.push_back(rec);
  } else {
    delete rec;
  }
  free_obj(self);
}

// Deletes the page's records directly, without the per-thread list: these are plain C++ records
// inside a vector, not the separately allocated ones that list holds.
void list_dealloc(PyObject* self) {
  auto* o = reinterpret_cast<ListResultObject*>(self);
  delete o->records;
  delete o->next_cursor;
  free_obj(self);
}

void iter_dealloc(PyObject* self) {
  delete reinterpret_cast<ListIterObject*>(self)->records;
  free_obj(self);
}

// The reference is good only while the Python object lives, so callers must not keep it past the
// call they are serving.
const MemoryRecord& rec_of(PyObject* self) { return *reinterpret_cast<RecordObject*>(self)->rec; }

PyObject* str_py(const std::string& s) {
  return PyUnicode_FromStringAndSize(s.data(), static_cast<Py_ssize_t>(s.size()));
}
// An absent value becomes None while a present but empty string becomes "", so Python can tell the
// two apart.
PyObject* opt_str(const std::optional<std::string>& v) {
  if (!v) Py_RETURN_NONE;
  return str_py(*v);
}

// Field numbers of the record properties (the closure of each getter).
enum Field : std::intptr_t {
  // These numbers travel through the property tables as closure values. kScore and kId are left
  // out of kRecordFields, so they exist only as SearchHit properties.
  kNamespace,
  kKey,
  kPayload,
  kMetadata,
  kVector,
  kCreated,
  kUpdated,
  kVersion,
  kNodeId,
  kExpires,
  kSupersededBy,
  kSupersededAt,
  kConfidenceClass,
  kConfidence,
  kLastValidated,
  kDerivedFrom,
  kValidAt,
  kInvalidAt,
  kQuarantinedAt,
  kQuarantineReason,
  kQuarantinedBy,
  kQuarantineReviewDue,
  kScore,
  kId,
};

// Converts one field to a new Python reference, or returns null with the error set. Nothing is
// cached: reading metadata twice gives two separate dicts, and changing one leaves the record as
// it was. The score is passed in because it lives in the Python object, not in the record.
PyObject* field_value(const MemoryRecord& r, float score, Field f) {
  switch (f) {
    case kNamespace:
      return str_py(r.ns);
    case kKey:
      return str_py(r.key);
    case kPayload:
      return str_py(r.payload);
    case kMetadata: {
      PyObject* d = PyDict_New();
      if (d == nullptr) return nullptr;
      for (const auto& [name, value] : r.metadata) {
        // On failure the half-filled dict is dropped, so the caller sees either all fields or an
        // error.
        if (!set_python_value(d, name, value)) {
          Py_DECREF(d);
          return nullptr;
        }
      }
      return d;
    }
    case kVector: {
      if (!r.vector) Py_RETURN_NONE;
      // Three outcomes: an array is returned as it is, null is passed on as an error, and None
      // means no array was made, so its reference is released and the vector goes out as a Vector
      // instead.
      PyObject* arr = try_numpy_array(*r.vector);
      if (arr != Py_None) return arr;
      Py_DECREF(arr);
      return make_vector(*r.vector);
    }
    case kCreated:
      return PyLong_FromUnsignedLongLong(r.created_at_ms);
    case kUpdated:
      return PyLong_FromUnsignedLongLong(r.updated_at_ms);
    case kVersion:
      return PyLong_FromUnsignedLongLong(r.version);
    case kNodeId:
    case kId:
      return u128_to_py(r.node_id);
    case kExpires:
      return opt_u64(r.expires_at_ms);
    case kSupersededBy:
      return opt_str(r.superseded_by);
    case kSupersededAt:
      return opt_u64(r.superseded_at_ms);
    case kConfidenceClass:
      return str_py(std::string(memory::confidence_class_name(r.confidence_class)));
    case kConfidence:
      // Widening a float to a double is exact but shows the float's rounding: a stored 0.9f reads
      // in Python as 0.8999999761581421. The score below behaves the same way.
      return PyFloat_FromDouble(static_cast<double>(r.confidence));
    case kLastValidated:
      return opt_u64(r.last_validated_at_ms);
    case kDerivedFrom: {
      // The new list starts with empty slots, and it may be released half filled because list
      // deallocation skips empty ones. PyList_SetItem takes over the reference to each string, so
      // there is no release after it.
      PyObject* l = PyList_New(static_cast<Py_ssize_t>(r.derived_from.size()));
      if (l == nullptr) return nullptr;
      for (std::size_t i = 0; i < r.derived_from.size(); ++i) {
        PyObject* s = str_py(r.derived_from[i]);
        if (s == nullptr) {
          Py_DECREF(l);
          return nullptr;
        }
        PyList_SetItem(l, static_cast<Py_ssize_t>(i), s);
      }
      return l;
    }
    case kValidAt:
      return PyLong_FromUnsignedLongLong(r.valid_at_ms);
    case kInvalidAt:
      return opt_u64(r.invalid_at_ms);
    case kQuarantinedAt:
      return opt_u64(r.quarantined_at_ms);
    case kQuarantineReason:
      return opt_str(r.quarantine_reason);
    case kQuarantinedBy:
      return opt_str(r.quarantined_by);
    case kQuarantineReviewDue:
      return opt_u64(r.quarantine_review_due_ms);
    case kScore:
      return PyFloat_FromDouble(static_cast<double>(score));
  }
  // Each Field value has its own case above, so this is reached only by a number outside the enum.
  Py_RETURN_NONE;
}

// Single getter behind all field properties of both types. The closure is not an address: it
// carries the Field number itself, turned back into an integer here.
PyObject* getter(PyObject* self, void* closure) {
  return field_value(rec_of(self), reinterpret_cast<RecordObject*>(self)->score,
                     static_cast<Field>(reinterpret_cast<std::intptr_t>(closure)));
}

// Packs a Field into the closure pointer for getter to unpack. kNamespace is 0 and so becomes a
// null closure, which getter reads back as 0; a null closure therefore does not mean "no field".
void* F(Field f) { return reinterpret_cast<void*>(static_cast<std::intptr_t>(f)); }

// Names of the record's own properties, in order (the keys Record indexing accepts).
constexpr std::pair<const char*, Field> kRecordFields[] = {
    {"namespace", kNamespace},
    {"key", kKey},
    {"payload", kPayload},
    {"metadata", kMetadata},
    {"vector", kVector},
    {"created_at_ms", kCreated},
    {"updated_at_ms", kUpdated},
    {"version", kVersion},
    {"node_id", kNodeId},
    {"expires_at_ms", kExpires},
    {"superseded_by", kSupersededBy},
    {"superseded_at_ms", kSupersededAt},
    {"confidence_class", kConfidenceClass},
    {"confidence", kConfidence},
    {"last_validated_at_ms", kLastValidated},
    {"derived_from", kDerivedFrom},
    {"valid_at_ms", kValidAt},
    {"invalid_at_ms", kInvalidAt},
    {"quarantined_at_ms", kQuarantinedAt},
    {"quarantine_reason", kQuarantineReason},
    {"quarantined_by", kQuarantinedBy},
    {"quarantine_review_due_ms", kQuarantineReviewDue},
};

constexpr const char* kDocLastValidated =
    "Last successful re-validation timestamp (ms); `None` = never validated.";
constexpr const char* kDocDerivedFrom =
    "Parent record keys for a `derived` record (empty for `asserted`).";
// The literal is split after \xA7 because a hex escape swallows all hex digits that follow it:
// joined to D3 it would be read as the single escape \xA7D3. The next string is split for the same
// reason.
constexpr const char* kDocValidAtHit =
    "Start of the validity window (ADR-046 \xC2\xA7"
    "D3, SCH-02).";
constexpr const char* kDocValidAtRecord =
    "Start of the validity window (ADR-046 \xC2\xA7"
    "D3, SCH-02).\nv1 records normalize to "
    "`created_at_ms`.";
constexpr const char* kDocInvalidAt =
    "End of the validity window (exclusive); `None` = open-ended.";
constexpr const char* kDocQuarantinedAt = "Quarantine entry timestamp (SCH-05); `None` = active.";
constexpr const char* kDocReasonHit = "Stable quarantine reason code; the code set may grow.";
constexpr const char* kDocReasonRecord =
    "Stable quarantine reason code; the code set may grow.\nCodes: `explicit_write`, "
    "`unreviewed_import`, `derived_promotion`, `policy_match`.";
constexpr const char* kDocQuarantinedBy =
    "Principal that applied the quarantine (or `system:<op>`).";
constexpr const char* kDocReviewDue =
    "Review deadline (ms); `None` = no default deadline configured.";
constexpr const char* kDocConfidenceClass =
    "Provenance class (ADR-046).\n`Asserted` for a direct writer claim, `Derived` when computed "
    "by the engine from the `derived_from` parents.";
constexpr const char* kDocConfidence =
    "Declared or computed confidence in [0, 1]; not a calibrated probability.\nDefaults to 1.0 "
    "for asserted records.";

// Picks the help text for a property. The hit flag matters only for kValidAt and
// kQuarantineReason, where Record has a longer text. The tables keep the returned pointer, so each
// text must live as long as the types; string literals do.
const char* doc_for(Field f, bool hit) {
  switch (f) {
    case kLastValidated:
      return kDocLastValidated;
    case kDerivedFrom:
      return kDocDerivedFrom;
    case kValidAt:
      return hit ? kDocValidAtHit : kDocValidAtRecord;
    case kInvalidAt:
      return kDocInvalidAt;
    case kQuarantinedAt:
      return kDocQuarantinedAt;
    case kQuarantineReason:
      return hit ? kDocReasonHit : kDocReasonRecord;
    case kQuarantinedBy:
      return kDocQuarantinedBy;
    case kQuarantineReviewDue:
      return kDocReviewDue;
    case kConfidenceClass:
      return kDocConfidenceClass;
    case kConfidence:
      return kDocConfidence;
    case kNamespace:
      return "Namespace the record belongs to.";
    case kKey:
      return "Key of the record, unique within its namespace.";
    case kPayload:
      return "Text payload; the text search indexes it.";
    case kMetadata:
      return "Metadata fields as a dict.";
    case kVector:
      return "The record's vector as a Vector, or `None` when it has none.";
    case kCreated:
      return "Time of the first write (ms since the Unix epoch).";
    case kUpdated:
      return "Time of the latest write (ms since the Unix epoch).";
    case kVersion:
      return "Version number: 1 for the first write, one more for each update.";
    case kNodeId:
      return "Node id the record is stored under (a 128-bit integer).";
    case kExpires:
      return "Expiry time (ms); `None` = never expires.";
    case kSupersededBy:
      return "Key of the record that replaced this one; `None` = not superseded.";
    case kSupersededAt:
      return "Time the record was superseded (ms); `None` = not superseded.";
    case kScore:
      return "Relevance score of the hit; higher ranks first.";
    case kId:
      return "Same as node_id.";
    default:
      return nullptr;
  }
}

// The null setter makes the property read-only, so assigning to it from Python raises
// AttributeError.
PyGetSetDef prop(const char* name, Field f, bool hit) {
  return {name, getter, nullptr, doc_for(f, hit), F(f)};
}

// The type's property descriptors point into this table. It is therefore static, filled once, and
// must not grow afterwards, since a reallocation would leave those descriptors pointing at freed
// memory.
std::vector<PyGetSetDef>& record_getset() {
  static std::vector<PyGetSetDef> defs = [] {
    std::vector<PyGetSetDef> d;
    for (const auto& [name, f] : kRecordFields) d.push_back(prop(name, f, false));
    // The all-null entry marks the end of the table; Python is given no length.
    d.push_back({nullptr, nullptr, nullptr, nullptr, nullptr});
    return d;
  }();
  return defs;
}

// Lets NumPy read a hit's vector through its array protocol. The shape is a one-element tuple
// holding the number of floats, and a hit without a vector raises RuntimeError rather than giving
// an empty array.
PyObject* array_interface(PyObject* self, void*) {
  const MemoryRecord& r = rec_of(self);
  if (!r.vector) {
    PyErr_SetString(PyExc_RuntimeError, "SearchHit has no vector");
    return nullptr;
  }
  const auto& v = *r.vector;
  std::string bytes(v.size() * 4, '\0');
  for (std::size_t i = 0; i < v.size(); ++i) {
    std::uint32_t bits;
    std::memcpy(&bits, &v[i], 4);
    // Writes the lowest byte first whatever the host's byte order, to match the "<f4" type string.
    // For example 1.0f has the bits 0x3F800000 and becomes the bytes 00 00 80 3F.
    for (int b = 0; b < 4; ++b) bytes[i * 4 + b] = static_cast<char>((bits >> (8 * b)) & 0xFF);
  }
  // The y# format copies the buffer into a new Python bytes object, so the local string may go
  // away on return.
  return Py_BuildValue("{s:(n),s:s,s:y#,s:i}", "shape", static_cast<Py_ssize_t>(v.size()),
                       "typestr", "<f4", "data", bytes.data(),
                       static_cast<Py_ssize_t>(bytes.size()), "version", 3);
}

// The record's properties plus score and id, placed right after vector, and the NumPy interface.
// Like record_getset it must stay fixed once the type has been built.
std::vector<PyGetSetDef>& hit_getset() {
  static std::vector<PyGetSetDef> defs = [] {
    std::vector<PyGetSetDef> d;
    for (const auto& [name, f] : kRecordFields) {
      d.push_back(prop(name, f, true));
      if (f == kVector) {
        d.push_back(prop("score", kScore, true));
        d.push_back(prop("id", kId, true));
      }
    }
    d.push_back({"__array_interface__", array_interface, nullptr,
                 "NumPy array interface of the hit's vector (a bytes copy).", nullptr});
    d.push_back({nullptr, nullptr, nullptr, nullptr, nullptr});
    return d;
  }();
  return defs;
}

// A record without a vector counts as dimension 0, so both repr functions print dim=0 for it.
std::size_t dim_of(const MemoryRecord& r) { return r.vector ? r.vector->size() : 0; }

PyObject* record_repr(PyObject* self) {
  const MemoryRecord& r = rec_of(self);
  return str_py(fmt::format("Record(namespace={}, key={}, dim={})", r.ns, r.key, dim_of(r)));
}

// The score is rounded to four decimals for display only: 0.87654 prints as 0.8765, while the
// score property keeps the full float.
PyObject* hit_repr(PyObject* self) {
  const MemoryRecord& r = rec_of(self);
  return str_py(fmt::format("SearchHit(namespace={}, key={}, score={:.4f}, dim={})", r.ns, r.key,
                            reinterpret_cast<RecordObject*>(self)->score, dim_of(r)));
}

// Serves record["name"] by walking kRecordFields, so the accepted names are exactly Record's
// properties. An unknown name raises KeyError. The score argument is a filler, because no entry in
// that list asks for it.
PyObject* record_getitem(PyObject* self, PyObject* key) {
  std::string name;
  if (!extract_str(key, "key", name)) return nullptr;
  for (const auto& [n, f] : kRecordFields) {
    if (name == n) return field_value(rec_of(self), 0.0f, f);
  }
  PyErr_SetString(PyExc_KeyError, fmt::format("Record has no field '{}'", name).c_str());
  return nullptr;
}

std::vector<MemoryRecord>& page_of(PyObject* self) {
  return *reinterpret_cast<ListResultObject*>(self)->records;
}

// Each read of the property builds a new list and copies every record of the page. Python code can
// change the list without touching the page, but reading result.records inside a loop copies the
// whole page each time round.
PyObject* list_records(PyObject* self, void*) {
  const auto& recs = page_of(self);
  PyObject* l = PyList_New(static_cast<Py_ssize_t>(recs.size()));
  if (l == nullptr) return nullptr;
  for (std::size_t i = 0; i < recs.size(); ++i) {
    PyObject* r = make_record(recs[i]);
    if (r == nullptr) {
      Py_DECREF(l);
      return nullptr;
    }
    PyList_SetItem(l, static_cast<Py_ssize_t>(i), r);
  }
  return l;
}

// Counts the records held in this page, the same number as len(), and not the matches over all
// pages.
PyObject* list_total(PyObject* self, void*) { return PyLong_FromSize_t(page_of(self).size()); }

PyObject* list_cursor(PyObject* self, void*) {
  return opt_u64(*reinterpret_cast<ListResultObject*>(self)->next_cursor);
}

Py_ssize_t list_len(PyObject* self) { return static_cast<Py_ssize_t>(page_of(self).size()); }

PyObject* list_iter(PyObject* self) {
  if (g_list_iter == nullptr) return nullptr;
  PyObject* it = alloc(g_list_iter);
  if (it == nullptr) return nullptr;
  auto* o = reinterpret_cast<ListIterObject*>(it);
  // The iterator gets its own copy of the records, so it needs no reference to the page and keeps
  // working after the page is gone.
  o->records = new std::vector<MemoryRecord>(page_of(self));
  o->pos = 0;
  return it;
}

PyObject* list_repr(PyObject* self) {
  const auto& cursor = *reinterpret_cast<ListResultObject*>(self)->next_cursor;
  return str_py(fmt::format("ListResult(count={}, next_cursor={})", page_of(self).size(),
                            cursor ? fmt::format("Some({})", *cursor) : std::string("None")));
}

// Accepts a position or one of three property names. A position returns a fresh copy of that
// record; a name returns what the property of that name would.
PyObject* list_getitem(PyObject* self, PyObject* key) {
  if (PyLong_Check(key)) {
    const unsigned long long idx = PyLong_AsUnsignedLongLong(key);
    // The all-ones value is both the error marker and a valid number, so the pending error
    // decides. 2^64 - 1 itself passes and then fails the range check with IndexError. A negative
    // index or one of 2^64 and above fails to convert; that error is cleared and the TypeError at
    // the end is raised, so page[-1] does not count from the end.
    if (!(idx == static_cast<unsigned long long>(-1) && PyErr_Occurred())) {
      const auto& recs = page_of(self);
      if (idx >= recs.size()) {
        PyErr_SetString(PyExc_IndexError, "list index out of range");
        return nullptr;
      }
      return make_record(recs[idx]);
    }
    PyErr_Clear();
  } else if (PyUnicode_Check(key)) {
    std::string name;
    if (!extract_str(key, "key", name)) return nullptr;
    if (name == "records") return list_records(self, nullptr);
    if (name == "total_count") return list_total(self, nullptr);
    if (name == "next_cursor") return list_cursor(self, nullptr);
    PyErr_SetString(PyExc_KeyError, fmt::format("ListResult has no field '{}'", name).c_str());
    return nullptr;
  }
  PyErr_SetString(PyExc_TypeError, "ListResult indices must be integers or strings");
  return nullptr;
}

// The iterator protocol expects a new reference even when an iterator returns itself.
PyObject* iter_self(PyObject* self) {
  Py_INCREF(self);
  return self;
}

// Each step copies the record out of the iterator's own vector. At the end the position is left
// alone, so further calls keep raising StopIteration.
PyObject* iter_next(PyObject* self) {
  auto* o = reinterpret_cast<ListIterObject*>(self);
  if (o->pos >= o->records->size()) {
    PyErr_SetString(PyExc_StopIteration, "end of iteration");
    return nullptr;
  }
  return make_record((*o->records)[o->pos++]);
}

PyGetSetDef kListGetSet[] = {
    {"records", list_records, nullptr, "Return the list of records in this page.", nullptr},
    {"total_count", list_total, nullptr, "Return the number of records in this page.", nullptr},
    {"next_cursor", list_cursor, nullptr,
     "Cursor for the next page, or None if this was the last page.", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr}};

PyObject* make_type(PyType_Spec& type_spec) { return PyType_FromSpec(&type_spec); }

PyObject* record_type_impl() {
  static PyType_Slot slots[] = {{Py_tp_doc, const_cast<char*>("One memory record.")},
                                {Py_tp_dealloc, reinterpret_cast<void*>(record_dealloc)},
                                {Py_tp_repr, reinterpret_cast<void*>(record_repr)},
                                {Py_mp_subscript, reinterpret_cast<void*>(record_getitem)},
                                {Py_tp_getset, nullptr},
                                {0, nullptr}};
  // The index must match the place of Py_tp_getset in the array above; adding a slot before it
  // means changing this number too. The pointer is filled in at run time because the table is a
  // vector built on first use.
  slots[4].pfunc = record_getset().data();
  // Python code can neither create instances, which would have no C++ record behind them, nor
  // subclass the type, since the base-type flag is not set.
  static PyType_Spec type_spec = {"zuruver_py.Record", sizeof(RecordObject), 0,
                             Py_TPFLAGS_DEFAULT | Py_TPFLAGS_DISALLOW_INSTANTIATION, slots};
  return make_type(type_spec);
}

PyObject* hit_type_impl() {
  static PyType_Slot slots[] = {
      {Py_tp_doc, const_cast<char*>("One search hit: a memory record and its score.")},
      {Py_tp_dealloc, reinterpret_cast<void*>(record_dealloc)},
      {Py_tp_repr, reinterpret_cast<void*>(hit_repr)},
      {Py_tp_getset, nullptr},
      {0, nullptr}};
  // Index 3 here, not 4 as for Record, because SearchHit has no subscript slot: hit["key"] raises
  // TypeError and hit.key is the way in.
  slots[3].pfunc = hit_getset().data();
  static PyType_Spec type_spec = {"zuruver_py.SearchHit", sizeof(RecordObject), 0,
                             Py_TPFLAGS_DEFAULT | Py_TPFLAGS_DISALLOW_INSTANTIATION, slots};
  return make_type(type_spec);
}

// Builds the page type together with its iterator type, so that any page that exists can already
// be iterated.
PyObject* list_type_impl() {
  static PyType_Slot slots[] = {{Py_tp_doc, const_cast<char*>("One page of a listing.")},
                                {Py_tp_dealloc, reinterpret_cast<void*>(list_dealloc)},
                                {Py_tp_repr, reinterpret_cast<void*>(list_repr)},
                                {Py_tp_iter, reinterpret_cast<void*>(list_iter)},
                                {Py_mp_length, reinterpret_cast<void*>(list_len)},
                                {Py_mp_subscript, reinterpret_cast<void*>(list_getitem)},
                                {Py_tp_getset, kListGetSet},
                                {0, nullptr}};
  static PyType_Spec type_spec = {"zuruver_py.ListResult", sizeof(ListResultObject), 0,
                             Py_TPFLAGS_DEFAULT | Py_TPFLAGS_DISALLOW_INSTANTIATION, slots};
  PyObject* t = make_type(type_spec);
  // The null check keeps an iterator type that an earlier call may have made. If making it fails,
  // the page type is dropped as well, list_result_type caches nothing, and the next call tries
  // both again.
  if (t != nullptr && g_list_iter == nullptr) {
    static PyType_Slot iter_slots[] = {
        {Py_tp_doc, const_cast<char*>("Iterator over a copy of a page's records.")},
        {Py_tp_dealloc, reinterpret_cast<void*>(iter_dealloc)},
        {Py_tp_iter, reinterpret_cast<void*>(iter_self)},
        {Py_tp_iternext, reinterpret_cast<void*>(iter_next)},
        {0, nullptr}};
    static PyType_Spec iter_spec = {"zuruver_py.ListResultIter", sizeof(ListIterObject), 0,
                                    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_DISALLOW_INSTANTIATION,
                                    iter_slots};
    g_list_iter = make_type(iter_spec);
    if (g_list_iter == nullptr) {
      Py_DECREF(t);
      return nullptr;
    }
  }
  return t;
}

}  // namespace

// Frees what this thread has parked. It touches only C++ memory and the calling thread's own list,
// never a Python object, which is what allows it to run without the interpreter lock.
void free_released_records() { tl_released.free_all(); }

// Returns a borrowed reference, or null with the error set. A failure is not remembered, so the
// next call tries again; the two accessors below work the same way.
PyObject* record_type() {
  if (g_record == nullptr) g_record = record_type_impl();
  return g_record;
}

PyObject* search_hit_type() {
  if (g_hit == nullptr) g_hit = hit_type_impl();
  return g_hit;
}

PyObject* list_result_type() {
  if (g_list == nullptr) g_list = list_type_impl();
  return g_list;
}

// Takes the record by value: callers passing a stored record pay for a copy, those passing a
// temporary only for a move. If the type or the object can't be made, the parameter frees the
// record on return.
PyObject* make_record(MemoryRecord record) {
  PyObject* t = record_type();
  if (t == nullptr) return nullptr;
  PyObject* o = alloc(t);
  if (o == nullptr) return nullptr;
  reinterpret_cast<RecordObject*>(o)->rec = new MemoryRecord(std::move(record));
  reinterpret_cast<RecordObject*>(o)->score = 0.0f;
  return o;
}

PyObject* make_search_hit(MemoryRecord record, float score) {
  return make_search_hit(std::make_unique<MemoryRecord>(std::move(record)), score);
}

// Takes over an already allocated record without copying or moving its contents. The pointer must
// not be null, since the properties and repr read through it unchecked.
PyObject* make_search_hit(std::unique_ptr<MemoryRecord> record, float score) {
  PyObject* t = search_hit_type();
  if (t == nullptr) return nullptr;
  PyObject* o = alloc(t);
  if (o == nullptr) return nullptr;
  // Ownership passes only now, once the object exists; on the earlier returns the unique_ptr still
  // frees the record.
  reinterpret_cast<RecordObject*>(o)->rec = record.release();
  reinterpret_cast<RecordObject*>(o)->score = score;
  return o;
}

// An empty page is valid: it has length 0 and iterating it stops at once. An empty next_cursor
// shows as None in Python, and a cursor of 0 stays the number 0.
PyObject* make_list_result(std::vector<MemoryRecord> records,
                           std::optional<std::uint64_t> next_cursor) {
  PyObject* t = list_result_type();
  if (t == nullptr) return nullptr;
  PyObject* o = alloc(t);
  if (o == nullptr) return nullptr;
  auto* l = reinterpret_cast<ListResultObject*>(o);
  l->records = new std::vector<MemoryRecord>(std::move(records));
  l->next_cursor = new std::optional<std::uint64_t>(next_cursor);
  return o;
}

// Builds the integer from two 64-bit halves as (hi << 64) | lo. For 2^64 + 5, hi is 1 and lo is 5,
// giving 18446744073709551621. A failed step leaves null, which skips the steps that need it, and
// the releases at the end accept null, so each path frees what it made.
PyObject* u128_to_py(u128 v) {
  PyObject* hi = PyLong_FromUnsignedLongLong(static_cast<unsigned long long>(v >> 64));
  PyObject* lo = PyLong_FromUnsignedLongLong(static_cast<unsigned long long>(v));
  PyObject* sixty_four = PyLong_FromLong(64);
  PyObject* shifted = (hi && sixty_four) ? PyNumber_Lshift(hi, sixty_four) : nullptr;
  PyObject* out = (shifted && lo) ? PyNumber_Or(shifted, lo) : nullptr;
  Py_XDECREF(hi);
  Py_XDECREF(lo);
  Py_XDECREF(sixty_four);
  Py_XDECREF(shifted);
  return out;
}

}  // namespace zuruver::py
