#include "python/arrays.h"

#include "python/args.h"

namespace varn::py {

PyObject* read_only_f32(PyObject* owner, int ndim, const npy_intp* shape, const float* data) {
  ensure_numpy();
  bool empty = false;
  for (int i = 0; i < ndim; ++i) empty = empty || shape[i] == 0;
  // NumPy takes the shape as writable, and never writes it.
  auto* dims = const_cast<npy_intp*>(shape);
  Owned array(empty ? PyArray_SimpleNew(ndim, dims, NPY_FLOAT32)
                    : PyArray_SimpleNewFromData(ndim, dims, NPY_FLOAT32, const_cast<float*>(data)));
  if (!array) return nullptr;
  PyArray_CLEARFLAGS(array.array(), NPY_ARRAY_WRITEABLE);
  if (empty) return array.take();
  Py_INCREF(owner);
  if (PyArray_SetBaseObject(array.array(), owner) < 0) return nullptr;  // owner's reference stolen
  return array.take();
}

}  // namespace varn::py
