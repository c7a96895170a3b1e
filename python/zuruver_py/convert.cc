/*
 * Converts between Python objects and the engine's own types: field values, metadata, filters,
 * vectors and option names. A failed reader leaves a Python exception set; some return 1, 0 or -1,
 * where 0 means "not this type" and is no error. py_any_to_value is the centre of the way in:
 * metadata and filters call it for their values and it hands lists to list_to_value, while
 * value_to_py is the way back. Small metadata dicts are remembered per thread in t_memo.
 * Conversion can run Python code of the caller's objects, so dicts are converted from a copy of
 * their items.
 */
#include "zuruver_py/convert.h"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>
#include <list>
#include <string_view>
#include <unordered_map>

#include "core/log.h"
#include "zuruver_py/helpers.h"
#include "zuruver_py/vector.h"

namespace zuruver::py {
namespace {

constexpr const char* kUnsupported =
    "Unsupported field value. Use str, int, float, bool, datetime, list, or None.";

// Text that cannot be encoded gives an empty string and no exception. key_text is the variant that
// reports the failure.
std::string utf8(PyObject* s) {
  Py_ssize_t n = 0;
  const char* p = PyUnicode_AsUTF8AndSize(s, &n);
  if (p == nullptr) {
    PyErr_Clear();
    return {};
  }
  return std::string(p, static_cast<std::size_t>(n));
}

// str() may run a Python method that raises; the error is cleared, so that messages can be built
// from whatever the object is.
std::string str_of(PyObject* o) {
  Ref s(PyObject_Str(o));
  if (!s) {
    PyErr_Clear();
    return "<unprintable>";
  }
  return utf8(s.p);
}

std::string type_name(PyObject* o) {
  Ref name(PyObject_GetAttrString(reinterpret_cast<PyObject*>(Py_TYPE(o)), "__name__"));
  if (!name || !PyUnicode_Check(name.p)) {
    PyErr_Clear();
    return "unknown";
  }
  return utf8(name.p);
}

// Borrowed, kept for the life of the process.
PyObject* cached_attr(PyObject*& slot, const char* module, const char* attr) {
  // Filled on the first success only. A failed import or lookup leaves the slot null with the
  // exception set, so the next call tries again.
  if (slot == nullptr) {
    Ref m(PyImport_ImportModule(module));
    if (!m) return nullptr;
    slot = PyObject_GetAttrString(m.p, attr);
  }
  return slot;
}

PyObject* g_datetime_cls = nullptr;
// Holds the timezone class, not its utc member; the users read `utc` from it each time.
PyObject* g_timezone_utc = nullptr;
PyObject* g_timedelta_cls = nullptr;

// NumPy's bool scalar: not a Python bool, not an integer.
bool is_numpy_bool(PyObject* o) {
  // Judged by the type's module and name, so NumPy need not be imported or even installed.
  Ref mod(PyObject_GetAttrString(reinterpret_cast<PyObject*>(Py_TYPE(o)), "__module__"));
  if (!mod) {
    PyErr_Clear();
    return false;
  }
  if (utf8(mod.p) != "numpy") return false;
  const std::string name = type_name(o);
  // NumPy releases differ in the name of this type, so both are accepted.
  return name == "bool_" || name == "bool";
}

// 1: aware datetime (written to out), 0: not one, -1: error set.
int aware_datetime(PyObject* o, DateTime& out) {
  PyObject* cls = cached_attr(g_datetime_cls, "datetime", "datetime");
  if (cls == nullptr) return -1;
  const int is = PyObject_IsInstance(o, cls);
  if (is <= 0) return is;
  Ref offset(PyObject_CallMethod(o, "utcoffset", nullptr));
  if (!offset) return -1;
  // A datetime without a zone counts as no match. py_any_to_value then finds no other type for it
  // and ends at kUnsupported.
  if (offset.p == Py_None) return 0;
  PyObject* utc = cached_attr(g_timezone_utc, "datetime", "timezone");
  if (utc == nullptr) return -1;
  Ref utc_tz(PyObject_GetAttrString(utc, "utc"));
  if (!utc_tz) return -1;
  // Moved to UTC before it is taken apart: 12:00 at +02:00 is read as 10:00.
  Ref u(PyObject_CallMethod(o, "astimezone", "O", utc_tz.p));
  if (!u) return -1;
  long parts[7];
  const char* names[7] = {"year", "month", "day", "hour", "minute", "second", "microsecond"};
  for (int i = 0; i < 7; ++i) {
    Ref v(PyObject_GetAttrString(u.p, names[i]));
    if (!v) return -1;
    parts[i] = PyLong_AsLong(v.p);
    if (parts[i] == -1 && PyErr_Occurred()) return -1;
  }
  // Microseconds become nanoseconds; the largest, 999999, gives 999999000, which fits in 32 bits.
  auto dt = DateTime::from_civil(parts[0], static_cast<unsigned>(parts[1]),
                                 static_cast<unsigned>(parts[2]), static_cast<unsigned>(parts[3]),
                                 static_cast<unsigned>(parts[4]), static_cast<unsigned>(parts[5]),
                                 static_cast<u32>(parts[6]) * 1000u);
  if (!dt) {
    PyErr_SetString(PyExc_ValueError, "datetime out of range");
    return -1;
  }
  out = *dt;
  return 1;
}

PyObject* datetime_to_py(const DateTime& dt) {
  PyObject* cls = cached_attr(g_datetime_cls, "datetime", "datetime");
  PyObject* tz = cached_attr(g_timezone_utc, "datetime", "timezone");
  PyObject* td = cached_attr(g_timedelta_cls, "datetime", "timedelta");
  if (cls == nullptr || tz == nullptr || td == nullptr) return nullptr;
  Ref utc(PyObject_GetAttrString(tz, "utc"));
  if (!utc) return nullptr;
  // The result is built as the epoch plus a timedelta. Python keeps microseconds, so the
  // nanoseconds are divided by 1000 and 1234567 of them come back as 1234 microseconds.
  Ref epoch(PyObject_CallFunction(cls, "iiiiiiiO", 1970, 1, 1, 0, 0, 0, 0, utc.p));
  if (!epoch) return nullptr;
  Ref delta(PyObject_CallFunction(td, "iLI", 0, static_cast<long long>(dt.unix_seconds()),
                                  static_cast<unsigned>(dt.subsec_nanos() / 1000)));
  if (!delta) return nullptr;
  return PyNumber_Add(epoch.p, delta.p);
}

// 1: an integer fitting in i64 (written to out), 0: not one (no error), -1: error set.
int as_i64(PyObject* o, i64& out) {
  if (!PyIndex_Check(o)) return 0;
  Ref idx(PyNumber_Index(o));
  if (!idx) return -1;
  int overflow = 0;
  const long long v = PyLong_AsLongLongAndOverflow(idx.p, &overflow);
  // Too large for 64 bits counts as no integer rather than an error, so py_any_to_value goes on to
  // as_f64 and stores 2**63 as a float.
  if (overflow != 0) return 0;
  if (v == -1 && PyErr_Occurred()) return -1;
  out = v;
  return 1;
}

// 1: converts to a float (written), 0: does not, -1: error set.
int as_f64(PyObject* o, double& out) {
  const double d = PyFloat_AsDouble(o);
  if (d == -1.0 && PyErr_Occurred()) {
    // Only TypeError means "not a number". Others go to the caller, such as the OverflowError for
    // 10**400, which no double can hold.
    if (PyErr_ExceptionMatches(PyExc_TypeError)) {
      PyErr_Clear();
      return 0;
    }
    return -1;
  }
  out = d;
  return 1;
}

bool list_to_value(PyObject* list, Value& out) {
  const Py_ssize_t n0 = PyList_Size(list);
  if (n0 == 0) {
    // An empty list has no first element to infer a type from, so it is stored as a list of
    // strings.
    out = Value::make_list_string({});
    return true;
  }
  PyObject* first = PyList_GetItem(list, 0);  // borrowed
  // Converting an element may run Python code that shortens the list, so the size is read again
  // before each access. Elements added meanwhile are ignored, as n0 is the upper limit.
  auto count = [&]() { return std::min(n0, PyList_Size(list)); };
  i64 iv;
  DateTime dt;
  double dv;
  if (first == Py_None) {
    PyErr_SetString(PyExc_TypeError, "List elements cannot be None.");
    return false;
  }
  // Set apart before the integer test, so that a list led by a NumPy bool reaches the boolean
  // branch.
  const bool np_bool = is_numpy_bool(first);
  int r = np_bool ? 0 : as_i64(first, iv);
  if (r < 0) return false;
  if (r == 1) {
    std::vector<i64> vals;
    for (Py_ssize_t i = 0; i < count(); ++i) {
      // The first element has fixed the type, so a later one too large for 64 bits is an error
      // here: [1, 2**70] raises OverflowError, whereas [2**70, 1] fails the integer test at its
      // first element and becomes a list of floats.
      Ref idx(PyNumber_Index(PyList_GetItem(list, i)));
      if (!idx) return false;
      const long long v = PyLong_AsLongLong(idx.p);
      if (v == -1 && PyErr_Occurred()) return false;
      vals.push_back(v);
    }
    out = Value::make_list_int(std::move(vals));
    return true;
  }
  if (np_bool || PyBool_Check(first)) {
    std::vector<bool> vals;
    for (Py_ssize_t i = 0; i < count(); ++i) {
      const int b = PyObject_IsTrue(PyList_GetItem(list, i));
      if (b < 0) return false;
      vals.push_back(b == 1);
    }
    out = Value::make_list_bool(std::move(vals));
    return true;
  }
  r = aware_datetime(first, dt);
  if (r < 0) return false;
  if (r == 1) {
    std::vector<DateTime> vals;
    for (Py_ssize_t i = 0; i < count(); ++i) {
      const int e = aware_datetime(PyList_GetItem(list, i), dt);
      if (e < 0) return false;
      if (e == 0) {
        PyErr_SetString(PyExc_TypeError, "List elements must be consistent datetime objects.");
        return false;
      }
      vals.push_back(dt);
    }
    out = Value::make_list_datetime(std::move(vals));
    return true;
  }
  if (PyUnicode_Check(first)) {
    std::vector<std::string> vals;
    for (Py_ssize_t i = 0; i < count(); ++i) {
      PyObject* e = PyList_GetItem(list, i);
      if (!PyUnicode_Check(e)) {
        PyErr_Format(PyExc_TypeError, "list element %zd is not a str", i);
        return false;
      }
      Py_ssize_t len = 0;
      const char* p = PyUnicode_AsUTF8AndSize(e, &len);
      if (p == nullptr) return false;
      vals.emplace_back(p, static_cast<std::size_t>(len));
    }
    out = Value::make_list_string(std::move(vals));
    return true;
  }
  r = as_f64(first, dv);
  if (r < 0) return false;
  if (r == 1) {
    std::vector<double> vals;
    for (Py_ssize_t i = 0; i < count(); ++i) {
      // Integers are accepted after a float, so [1.5, 2] gives 1.5 and 2.0. The first element is
      // converted again here and passes the same NaN and infinity tests.
      const double d = PyFloat_AsDouble(PyList_GetItem(list, i));
      if (d == -1.0 && PyErr_Occurred()) return false;
      if (std::isnan(d)) {
        PyErr_SetString(PyExc_TypeError, "ListFloat elements cannot be NaN.");
        return false;
      }
      if (std::isinf(d)) {
        PyErr_SetString(PyExc_TypeError, "ListFloat elements cannot be Infinity.");
        return false;
      }
      vals.push_back(d);
    }
    out = Value::make_list_float(std::move(vals));
    return true;
  }
  PyErr_Format(PyExc_TypeError,
               "Unsupported list element type '%s' (inferred from first element). All list "
               "elements must be the same type: bool, int, float, str, or datetime.",
               type_name(first).c_str());
  return false;
}

// Per-thread memo of small metadata dicts. Only exact built-in scalar types take part, and the
// type is part of the key, so two values with equal repr() texts can never share an entry.
class MetadataMemo {
 public:
  // The limit holds for each thread's memo; at 64 entries put drops the least recently used one.
  static constexpr std::size_t kCapacity = 64;

  // The pointer is good until a put drops the entry, so the caller copies the map at once.
  const FieldMap* find(const std::string& key) {
    auto it = index_.find(key);
    if (it == index_.end()) return nullptr;
    // splice moves the node without invalidating iterators, so index_ stays right.
    order_.splice(order_.begin(), order_, it->second);
    return &it->second->second;
  }
  // The key must not be present yet, as after the miss in py_dict_to_metadata; otherwise index_
  // would keep the old entry while order_ got a second one.
  void put(std::string key, FieldMap map) {
    if (index_.size() >= kCapacity) {
      // The index entry goes first, because its key is read from the list node that pop_back
      // destroys.
      index_.erase(order_.back().first);
      order_.pop_back();
    }
    order_.emplace_front(std::move(key), std::move(map));
    index_.emplace(order_.front().first, order_.begin());
  }

 private:
  // Most recently used first; index_ points into this list, and both hold the same keys.
  std::list<std::pair<std::string, FieldMap>> order_;
  std::unordered_map<std::string, std::list<std::pair<std::string, FieldMap>>::iterator> index_;
};

thread_local MetadataMemo t_memo;

// Builds the memo key, or returns false for a dict that cannot take part, such as one holding a
// list or a datetime; `key` is then left as it was. For {"b": "x", "a": 1} it is the lines a=i:1
// and b=s:'x'.
bool memo_key(PyObject* dict, std::string& key) {
  std::vector<std::pair<std::string, std::string>> pairs;
  Py_ssize_t pos = 0;
  PyObject *k, *v;
  while (PyDict_Next(dict, &pos, &k, &v)) {
    if (!PyUnicode_CheckExact(k)) return false;
    const char* tag = nullptr;
    if (PyUnicode_CheckExact(v)) {
      tag = "s";
    } else if (PyBool_Check(v)) {
      tag = "b";
    } else if (PyLong_CheckExact(v)) {
      tag = "i";
    } else if (PyFloat_CheckExact(v)) {
      tag = "f";
    } else if (v == Py_None) {
      tag = "n";
    } else {
      return false;
    }
    // repr() of these exact types runs no code of the caller, so the dict cannot change during the
    // PyDict_Next loop.
    Ref r(PyObject_Repr(v));
    if (!r) {
      PyErr_Clear();
      return false;
    }
    pairs.emplace_back(utf8(k), std::string(tag) + ":" + utf8(r.p));
  }
  // Sorted so that the order of insertion does not matter.
  std::sort(pairs.begin(), pairs.end());
  for (auto& [name, repr] : pairs) {
    key += name;
    key += '=';
    key += repr;
    key += '\n';
  }
  return true;
}

bool key_text(PyObject* k, std::string& out) {
  if (!PyUnicode_Check(k)) {
    PyErr_Format(PyExc_TypeError, "dict keys must be str, got '%s'", type_name(k).c_str());
    return false;
  }
  Py_ssize_t n = 0;
  const char* p = PyUnicode_AsUTF8AndSize(k, &n);
  if (p == nullptr) return false;
  out.assign(p, static_cast<std::size_t>(n));
  return true;
}

bool dict_changed(PyObject* dict, Py_ssize_t size) {
  if (PyDict_Size(dict) != size) {
    PyErr_SetString(PyExc_RuntimeError, "dictionary changed size during iteration");
    return true;
  }
  return false;
}

bool convert_metadata(PyObject* dict, FieldMap& out) {
  FieldMap map;
  // The list of items holds its own references, so the pairs stay alive even if a conversion
  // changes the dict.
  Ref items(PyDict_Items(dict));
  if (!items) return false;
  const Py_ssize_t size = PyDict_Size(dict);
  for (Py_ssize_t i = 0; i < PyList_Size(items.p); ++i) {
    PyObject* pair = PyList_GetItem(items.p, i);
    std::string name;
    if (!key_text(PyTuple_GetItem(pair, 0), name)) return false;
    Value v;
    if (!py_any_to_value(PyTuple_GetItem(pair, 1), v)) return false;
    // The conversion just done may have altered the dict; a change of size ends the call as it
    // would in a Python loop.
    if (dict_changed(dict, size)) return false;
    map.insert_or_assign(std::move(name), std::move(v));
  }
  out = std::move(map);
  return true;
}

bool dict_or_none(PyObject* obj, const char* what) {
  if (obj == Py_None || PyDict_Check(obj)) return true;
  PyErr_Format(PyExc_TypeError, "%s must be a dict or None, got '%s'", what,
               type_name(obj).c_str());
  return false;
}

// The shortest round-trip digits written out without an exponent ("1" and 300 zeros for 1e300).
std::string plain_decimal(double d) {
  // The longest output, such as -1.7976931348623157e+308, has 24 characters, so 64 are enough.
  char buf[64];
  auto res = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
  const std::string sci(buf, res.ptr);
  const auto e_at = sci.find('e');
  std::string mant = sci.substr(0, e_at);
  // Takes the signed exponent, "+300" or "-03". Infinity and NaN have no exponent to find, which
  // is why shortest sorts them out before it calls here.
  const int exp = std::stoi(sci.substr(e_at + 1));
  std::string sign;
  if (!mant.empty() && mant[0] == '-') {
    sign = "-";
    mant.erase(0, 1);
  }
  std::string digits;
  for (char c : mant) {
    if (c != '.') digits += c;
  }
  const int point = 1 + exp;  // digits before the decimal point
  const int n = static_cast<int>(digits.size());
  // 1e300 has the one digit 1 and point = 301, so 300 zeros follow.
  if (point >= n) return sign + digits + std::string(static_cast<std::size_t>(point - n), '0');
  // 1.25e-03 has the digits 125 and point = -2, which gives 0.00125.
  if (point <= 0) return sign + "0." + std::string(static_cast<std::size_t>(-point), '0') + digits;
  // 1.25e+01 has the digits 125 and point = 2, which gives 12.5.
  return sign + digits.substr(0, static_cast<std::size_t>(point)) + "." +
         digits.substr(static_cast<std::size_t>(point));
}

std::string shortest(double d) {
  if (std::isnan(d)) return "NaN";
  if (std::isinf(d)) return d > 0 ? "inf" : "-inf";
  return plain_decimal(d);
}

}  // namespace

bool read_float_sequence(PyObject* obj, std::vector<float>& out) {
  // A str passes the sequence test below, so it is refused first with a clearer message.
  if (PyUnicode_Check(obj)) {
    PyErr_SetString(PyExc_TypeError, "a str cannot be read as a sequence of floats");
    return false;
  }
  if (!PySequence_Check(obj)) {
    PyErr_Format(PyExc_TypeError, "'%s' object is not a sequence of floats",
                 type_name(obj).c_str());
    return false;
  }
  Ref it(PyObject_GetIter(obj));
  if (!it) return false;
  std::vector<float> result;
  // The size only reserves memory; the iterator decides how many values are read, and an object
  // that cannot tell its size is still accepted.
  const Py_ssize_t hint = PySequence_Size(obj);
  if (hint > 0) {
    result.reserve(static_cast<std::size_t>(hint));
  } else if (hint < 0) {
    PyErr_Clear();
  }
  while (PyObject* item = PyIter_Next(it.p)) {
    const double d = PyFloat_AsDouble(item);
    // Released before the test, so the error return leaks nothing.
    Py_DECREF(item);
    if (d == -1.0 && PyErr_Occurred()) return false;
    result.push_back(static_cast<float>(d));
  }
  // PyIter_Next returns null both at the end and on an error; this tells them apart.
  if (PyErr_Occurred()) return false;
  out = std::move(result);
  return true;
}

// The order of the tests decides the result. bool comes before int, since True is also an int, and
// int before float, so that 3 stays an integer.
bool py_any_to_value(PyObject* obj, Value& out) {
  if (obj == Py_None) {
    out = Value::null();
    return true;
  }
  if (PyBool_Check(obj) || is_numpy_bool(obj)) {
    const int b = PyObject_IsTrue(obj);
    if (b < 0) return false;
    out = Value::make_bool(b == 1);
    return true;
  }
  DateTime dt;
  int r = aware_datetime(obj, dt);
  if (r < 0) return false;
  if (r == 1) {
    out = Value::make_datetime(dt);
    return true;
  }
  if (PyList_Check(obj)) return list_to_value(obj, out);
  if (PyUnicode_Check(obj)) {
    Py_ssize_t n = 0;
    const char* p = PyUnicode_AsUTF8AndSize(obj, &n);
    if (p == nullptr) return false;
    out = Value::make_string(std::string(p, static_cast<std::size_t>(n)));
    return true;
  }
  i64 iv;
  r = as_i64(obj, iv);
  if (r < 0) return false;
  if (r == 1) {
    out = Value::make_int(iv);
    return true;
  }
  double d;
  // Takes integers too large for 64 bits as well as objects with __float__, such as NumPy floats.
  r = as_f64(obj, d);
  if (r < 0) return false;
  if (r == 1) {
    if (std::isnan(d)) {
      PyErr_SetString(PyExc_TypeError, "Float field value cannot be NaN.");
      return false;
    }
    if (std::isinf(d)) {
      PyErr_SetString(PyExc_TypeError, "Float field value cannot be Infinity.");
      return false;
    }
    out = Value::make_float(d);
    return true;
  }
  PyErr_SetString(PyExc_TypeError, kUnsupported);
  return false;
}

PyObject* value_to_py(const Value& value) {
  auto list_of = [](const auto& vec, auto conv) -> PyObject* {
    PyObject* list = PyList_New(static_cast<Py_ssize_t>(vec.size()));
    if (list == nullptr) return nullptr;
    Py_ssize_t i = 0;
    for (const auto& e : vec) {
      PyObject* o = conv(e);
      // Dropping the list also releases the elements already stored in it.
      if (o == nullptr) {
        Py_DECREF(list);
        return nullptr;
      }
      PyList_SetItem(list, i++, o);
    }
    return list;
  };
  auto str = [](const std::string& s) {
    return PyUnicode_FromStringAndSize(s.data(), static_cast<Py_ssize_t>(s.size()));
  };
  auto integer = [](i64 v) { return PyLong_FromLongLong(v); };
  auto real = [](double v) { return PyFloat_FromDouble(v); };
  auto boolean = [](bool v) { return PyBool_FromLong(v ? 1 : 0); };
  // The std::get numbers are positions in the storage variant, so kind() and the order of its
  // alternatives have to stay in step.
  const auto& st = value.storage();
  switch (value.kind()) {
    case ValueKind::String:
      return str(std::get<0>(st));
    case ValueKind::Int:
      return integer(std::get<1>(st));
    case ValueKind::Float:
      return real(std::get<2>(st));
    case ValueKind::Bool:
      return boolean(std::get<3>(st));
    case ValueKind::DateTime:
      return datetime_to_py(std::get<4>(st));
    case ValueKind::ListString:
      return list_of(std::get<5>(st), str);
    case ValueKind::ListInt:
      return list_of(std::get<6>(st), integer);
    case ValueKind::ListFloat:
      return list_of(std::get<7>(st), real);
    case ValueKind::ListBool:
      return list_of(std::get<8>(st), boolean);
    case ValueKind::ListDateTime:
      return list_of(std::get<9>(st), datetime_to_py);
    case ValueKind::Null:
      break;
  }
  Py_RETURN_NONE;
}

bool set_python_value(PyObject* dict, const std::string& name, const Value& value) {
  Ref v(value_to_py(value));
  if (!v) return false;
  return PyDict_SetItemString(dict, name.c_str(), v.p) == 0;
}

bool py_dict_to_metadata(PyObject* obj, FieldMap& out) {
  if (!dict_or_none(obj, "metadata")) return false;
  if (obj == Py_None || PyDict_Size(obj) == 0) {
    out.clear();
    return true;
  }
  std::string key;
  // Only dicts of up to four entries are looked up, which bounds the cost of building a key.
  const bool memo = PyDict_Size(obj) <= 4 && memo_key(obj, key);
  if (memo) {
    if (const FieldMap* hit = t_memo.find(key)) {
      out = *hit;
      return true;
    }
  }
  // Only a successful conversion gets past this line, so the memo holds no failed dicts.
  if (!convert_metadata(obj, out)) return false;
  if (memo) t_memo.put(std::move(key), out);
  return true;
}

// Flattens the filter into one item per condition: {"age": {"$gte": 18, "$lt": 65}, "city": "x"}
// gives age Gte 18, age Lt 65 and city Eq "x". After a failure `out` may hold the items read
// before it.
bool py_dict_to_filter_ops(PyObject* obj, std::vector<FilterItem>& out) {
  out.clear();
  if (!dict_or_none(obj, "filter")) return false;
  if (obj == Py_None) return true;
  Ref items(PyDict_Items(obj));
  if (!items) return false;
  for (Py_ssize_t i = 0; i < PyList_Size(items.p); ++i) {
    PyObject* pair = PyList_GetItem(items.p, i);
    std::string field;
    if (!key_text(PyTuple_GetItem(pair, 0), field)) return false;
    PyObject* cond = PyTuple_GetItem(pair, 1);
    if (!PyDict_Check(cond)) {
      Value v;
      if (!py_any_to_value(cond, v)) return false;
      out.push_back({field, FilterOp::Eq, std::move(v)});
      continue;
    }
    Ref inner(PyDict_Items(cond));
    if (!inner) return false;
    for (Py_ssize_t j = 0; j < PyList_Size(inner.p); ++j) {
      PyObject* op_pair = PyList_GetItem(inner.p, j);
      std::string op_text;
      if (!key_text(PyTuple_GetItem(op_pair, 0), op_text)) return false;
      static const std::pair<std::string_view, FilterOp> kOps[] = {
          {"$eq", FilterOp::Eq},   {"$neq", FilterOp::Neq}, {"$gt", FilterOp::Gt},
          {"$gte", FilterOp::Gte}, {"$lt", FilterOp::Lt},   {"$lte", FilterOp::Lte}};
      std::optional<FilterOp> op;
      for (const auto& [text, o] : kOps) {
        if (op_text == text) op = o;
      }
      if (!op) {
        PyErr_Format(PyExc_ValueError,
                     "Unknown filter operator '%s' for field '%s'. Supported: $eq, $neq, $gt, "
                     "$gte, $lt, $lte",
                     op_text.c_str(), field.c_str());
        return false;
      }
      Value v;
      if (!py_any_to_value(PyTuple_GetItem(op_pair, 1), v)) return false;
      out.push_back({field, *op, std::move(v)});
    }
  }
  return true;
}

bool py_dict_to_sparse_vector(PyObject* obj, std::optional<SparseVector>& out) {
  out.reset();
  if (!dict_or_none(obj, "sparse_vector")) return false;
  if (obj == Py_None || PyDict_Size(obj) == 0) return true;
  SparseVector sv;
  Ref items(PyDict_Items(obj));
  if (!items) return false;
  for (Py_ssize_t i = 0; i < PyList_Size(items.p); ++i) {
    PyObject* pair = PyList_GetItem(items.p, i);
    PyObject* k = PyTuple_GetItem(pair, 0);
    PyObject* v = PyTuple_GetItem(pair, 1);
    unsigned long long dim = 0;
    bool ok = PyLong_Check(k);
    if (ok) {
      dim = PyLong_AsUnsignedLongLong(k);
      // Raised for a negative number or one above 64 bits; it is cleared so that the message below
      // can name the key.
      if (PyErr_Occurred()) {
        PyErr_Clear();
        ok = false;
      }
    }
    if (!ok || dim > 0xFFFFFFFFull) {
      PyErr_Format(PyExc_ValueError, "sparse_vector keys must be u32 dimension ids, got %s",
                   str_of(k).c_str());
      return false;
    }
    const double d = PyFloat_AsDouble(v);
    if (d == -1.0 && PyErr_Occurred()) {
      // Cleared first, since str_of runs Python code and must not do so with an exception set.
      PyErr_Clear();
      PyErr_Format(PyExc_ValueError, "sparse_vector[%llu] must be a float, got %s", dim,
                   str_of(v).c_str());
      return false;
    }
    if (!std::isfinite(d)) {
      PyErr_Format(PyExc_ValueError, "sparse_vector[%llu] must be finite, got %s", dim,
                   shortest(d).c_str());
      return false;
    }
    const float f = static_cast<float>(d);
    // A finite double can still be too large for a float: 1e39 becomes infinity here and is
    // refused.
    if (std::isinf(f)) {
      PyErr_Format(PyExc_ValueError, "sparse_vector[%llu] is out of range for f32 (got %s)", dim,
                   plain_decimal(d).c_str());
      return false;
    }
    sv.insert_or_assign(static_cast<std::uint32_t>(dim), f);
  }
  out = std::move(sv);
  return true;
}

bool extract_vector(PyObject* obj, std::vector<float>& out) {
  // Fast path for NumPy arrays and other buffers. An unsuitable layout or a refused buffer is no
  // error: control falls through to read_float_sequence.
  if (PyObject_CheckBuffer(obj)) {
    Py_buffer view;
    if (PyObject_GetBuffer(obj, &view, PyBUF_RECORDS_RO) == 0) {
      // A null format means plain unsigned bytes by the buffer protocol, so it becomes "B".
      const std::string_view fmt = view.format ? view.format : "B";
      const char code = fmt.empty() ? 'B' : fmt.back();
      // Accepts "f", "<f", "=f" and "@f"; big-endian ">f" goes the slow way through the iterator.
      const bool native = fmt.size() == 1 || fmt[0] == '<' || fmt[0] == '=' || fmt[0] == '@';
      bool done = false;
      if (native && code == 'f' && view.itemsize == 4) {
        out.resize(static_cast<std::size_t>(view.len / 4));
        if (PyBuffer_IsContiguous(&view, 'C')) {
          std::memcpy(out.data(), view.buf, static_cast<std::size_t>(view.len));
          done = true;
        } else {
          // A strided view such as a[::2] is gathered into a packed copy.
          done = PyBuffer_ToContiguous(out.data(), &view, view.len, 'C') == 0;
          if (!done) PyErr_Clear();
        }
      } else if (native && code == 'd' && view.itemsize == 8 && PyBuffer_IsContiguous(&view, 'C')) {
        static spdlog::logger& log = log::logger("zuruver_native::convert");
        const std::size_t n = static_cast<std::size_t>(view.len / 8);
        out.resize(n);
        const auto* src = static_cast<const double*>(view.buf);
        for (std::size_t i = 0; i < n; ++i) {
          out[i] = static_cast<float>(src[i]);
          const double delta = std::fabs(static_cast<double>(out[i]) - src[i]);
          // Precision loss is logged and otherwise accepted. 0.1 is off by about 1.5e-9 and stays
          // silent, while 16777217.0 becomes 16777216 and is logged at debug level.
          if (delta > 1e-7 && log.should_log(spdlog::level::debug)) {
            log.debug("Precision loss casting f64 {} to f32: delta={}", src[i], delta);
          }
        }
        done = true;
      }
      // Released on both outcomes, before the fallback iterates the object.
      PyBuffer_Release(&view);
      if (done) return true;
    } else {
      PyErr_Clear();
    }
  }
  if (read_float_sequence(obj, out)) return true;
  Ref type, value, tb;
  // Takes the pending exception out, so that its text can be put into the new TypeError; the three
  // Refs then own its parts.
  PyErr_Fetch(&type.p, &value.p, &tb.p);
  const std::string why = value ? str_of(value.p) : std::string();
  PyErr_Format(PyExc_TypeError,
               "Expected a list of floats or a NumPy array (buffer protocol). Got: %s",
               why.c_str());
  return false;
}

PyObject* try_numpy_array(const std::vector<float>& data) {
  Ref np(PyImport_ImportModule("numpy"));
  if (!np) {
    // A missing NumPy is an expected case and gives None, while other import failures are raised.
    if (PyErr_ExceptionMatches(PyExc_ImportError)) {
      PyErr_Clear();
      Py_RETURN_NONE;
    }
    return nullptr;
  }
  Ref array(PyObject_GetAttrString(np.p, "array"));
  if (!array) return nullptr;
  Ref vec(make_vector(data));
  if (!vec) return nullptr;
  return PyObject_CallFunctionObjArgs(array.p, vec.p, nullptr);
}

bool check_lens(std::optional<std::size_t> payloads, std::optional<std::size_t> metadatas,
                std::optional<std::size_t> namespaces, std::optional<std::size_t> ttls,
                std::size_t keys) {
  const std::pair<const char*, std::optional<std::size_t>> lists[] = {
      {"payloads", payloads}, {"metadatas", metadatas}, {"namespaces", namespaces}, {"ttls", ttls}};
  for (const auto& [name, len] : lists) {
    // An absent list is not checked. The lists are tested in the order above and the first
    // mismatch is reported.
    if (len && *len != keys) {
      PyErr_Format(PyExc_ValueError, "%s.len() (%zu) must equal keys.len() (%zu)", name, *len,
                   keys);
      return false;
    }
  }
  return true;
}

bool parse_search_method(const std::optional<std::string>& text, std::optional<IndexType>& out) {
  out.reset();
  // No text is a success with `out` empty, which leaves the choice to the caller.
  if (!text) return true;
  static const std::pair<std::string_view, IndexType> kMethods[] = {{"hnsw", IndexType::Hnsw},
                                                                    {"ivf", IndexType::Ivf},
                                                                    {"flat", IndexType::Flat},
                                                                    {"scann", IndexType::Scann}};
  for (const auto& [name, t] : kMethods) {
    if (*text == name) {
      out = t;
      return true;
    }
  }
  PyErr_SetString(PyExc_ValueError,
                  fmt::format("Unknown search method \"{}\" \xE2\x80\x94 known values: ivf, scann, "
                              "hnsw, flat",
                              *text)
                      .c_str());
  return false;
}

bool parse_distance_metric(const std::optional<std::string>& text, DistanceMetric& out) {
  if (!text || *text == "cosine") {
    out = DistanceMetric::Cosine;
    return true;
  }
  if (*text == "euclidean") {
    out = DistanceMetric::Euclidean;
    return true;
  }
  PyErr_SetString(PyExc_ValueError,
                  fmt::format("Unknown distance_metric \"{}\" \xE2\x80\x94 known values: cosine, "
                              "euclidean",
                              *text)
                      .c_str());
  return false;
}

bool py_valid_window(PyObject* obj, std::optional<memory::ValidWindow>& out) {
  out.reset();
  if (obj == Py_None) return true;
  if (!PyDict_Check(obj)) {
    PyErr_Format(PyExc_TypeError, "valid_window must be a dict or None, got '%s'",
                 type_name(obj).c_str());
    return false;
  }
  std::uint64_t bounds[2];
  const char* keys[2] = {"from_ms", "to_ms"};
  for (int i = 0; i < 2; ++i) {
    Ref key(PyUnicode_FromString(keys[i]));
    if (!key) return false;
    // Lends the value without raising KeyError for a missing key, so null needs PyErr_Occurred to
    // tell absence from a failed lookup.
    PyObject* v = PyDict_GetItemWithError(obj, key.p);  // borrowed
    if (v == nullptr) {
      if (PyErr_Occurred()) return false;
      PyErr_Format(PyExc_ValueError, "valid_window requires '%s'", keys[i]);
      return false;
    }
    bool ok = PyLong_Check(v);
    if (ok) {
      bounds[i] = PyLong_AsUnsignedLongLong(v);
      // A negative or oversized number raises OverflowError, replaced below by a ValueError that
      // names the bound.
      if (PyErr_Occurred()) {
        PyErr_Clear();
        ok = false;
      }
    }
    if (!ok) {
      PyErr_Format(PyExc_ValueError, "valid_window.%s must be a non-negative integer", keys[i]);
      return false;
    }
  }
  out = memory::ValidWindow{bounds[0], bounds[1]};
  return true;
}

std::uint64_t clamp_top_k(std::uint64_t k) {
  // A value equal to kMaxK passes unchanged; a larger one is lowered with a warning, not refused.
  if (k <= kMaxK) return k;
  static spdlog::logger& log = log::logger("zuruver_native");
  log.warn("top_k={} exceeds MAX_K={}; clamping to {} (ERR-022)", k, kMaxK, kMaxK);
  return kMaxK;
}

bool is_numpy_bool_scalar(PyObject* obj) { return is_numpy_bool(obj); }

}  // namespace zuruver::py
