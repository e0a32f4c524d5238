/*
 * Turns parsed TOML into Python objects by recursion: toml_to_python readies the datetime API,
 * then convert_table and convert call each other down through nested tables and arrays. Each
 * converter hands back a new reference, or nullptr with the Python error set, and a failure deep
 * inside releases the half-built containers above it.
 */
#include "python/varn/metadata.h"

#include <datetime.h>

namespace varn::py::pkg {

namespace {

PyObject* text(std::string_view s) {
  return PyUnicode_DecodeUTF8(s.data(), static_cast<Py_ssize_t>(s.size()), "replace");
}

PyObject* time_zone(const toml::time_offset& offset) {
  // Negative offsets work because PyDelta_FromDSU normalizes: -90 minutes is -5400 seconds, held
  // as -1 day plus 81000 seconds.
  PyObject* delta = PyDelta_FromDSU(0, offset.minutes * 60, 0);
  if (!delta) return nullptr;
  PyObject* zone = PyTimeZone_FromOffset(delta);
  Py_DECREF(delta);
  return zone;
}

PyObject* convert(const toml::node& node);

PyObject* convert_table(const toml::table& table) {
  PyObject* dict = PyDict_New();
  if (!dict) return nullptr;
  for (auto&& [key, value] : table) {
    PyObject* k = text(key.str());
    PyObject* v = k ? convert(value) : nullptr;
    // PyDict_SetItem takes its own references, so k and v are released on success and failure
    // alike.
    bool ok = v && PyDict_SetItem(dict, k, v) == 0;
    Py_XDECREF(k);
    Py_XDECREF(v);
    if (!ok) {
      Py_DECREF(dict);
      return nullptr;
    }
  }
  return dict;
}

PyObject* convert(const toml::node& node) {
  if (auto* table = node.as_table()) return convert_table(*table);
  if (auto* array = node.as_array()) {
    PyObject* list = PyList_New(static_cast<Py_ssize_t>(array->size()));
    if (!list) return nullptr;
    for (size_t i = 0; i < array->size(); ++i) {
      PyObject* item = convert((*array)[i]);
      if (!item) {
        Py_DECREF(list);
        return nullptr;
      }
      // Steals the reference to item, hence no Py_DECREF. Slots not yet filled are NULL, which
      // lets the error path above release a partial list.
      PyList_SET_ITEM(list, static_cast<Py_ssize_t>(i), item);
    }
    return list;
  }
  if (auto* s = node.as_string()) return text(s->get());
  if (auto* i = node.as_integer()) return PyLong_FromLongLong(i->get());
  if (auto* f = node.as_floating_point()) return PyFloat_FromDouble(f->get());
  if (auto* b = node.as_boolean()) return PyBool_FromLong(b->get());
  if (auto* d = node.as_date()) {
    const toml::date& v = d->get();
    return PyDate_FromDate(v.year, v.month, v.day);
  }
  if (auto* t = node.as_time()) {
    const toml::time& v = t->get();
    // Python times stop at microseconds, so the division truncates: 1999 ns becomes 1.
    return PyTime_FromTime(v.hour, v.minute, v.second, static_cast<int>(v.nanosecond / 1000));
  }
  if (auto* dt = node.as_date_time()) {
    const toml::date_time& v = dt->get();
    // A date-time without an offset keeps None as its zone and comes out naive.
    PyObject* zone = Py_None;
    Py_INCREF(zone);
    if (v.offset) {
      Py_DECREF(zone);
      zone = time_zone(*v.offset);
      if (!zone) return nullptr;
    }
    PyObject* out = PyDateTimeAPI->DateTime_FromDateAndTime(
        v.date.year, v.date.month, v.date.day, v.time.hour, v.time.minute, v.time.second,
        static_cast<int>(v.time.nanosecond / 1000), zone, PyDateTimeAPI->DateTimeType);
    Py_DECREF(zone);
    return out;
  }
  PyErr_SetString(PyExc_ValueError, "metadata holds a TOML value of an unknown kind");
  return nullptr;
}

}  // namespace

PyObject* toml_to_python(const toml::table& table) {
  // PyDateTimeAPI is a static pointer of this source file, so it must be imported here before the
  // date and time conversions use it.
  if (!PyDateTimeAPI) {
    PyDateTime_IMPORT;
    if (!PyDateTimeAPI) return nullptr;
  }
  return convert_table(table);
}

}  // namespace varn::py::pkg
