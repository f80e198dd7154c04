// The Python class SharedVector: the vector a timed writer sends, shared with
// the writer's thread, replaced whole by set and copied out by get.
#pragma once

#include "channels/timed_writer.h"
#include "python_api/class_object.h"
#include "python_api/py_error.h"
#include "python_api/type_builder.h"

namespace tavix::py {

struct SharedVectorPayload {
  SharedVectorHandle value;
};

ClassSpec& shared_vector_class();

template <>
ClassSpec& class_of<SharedVectorPayload>();

// A new SharedVector object holding `value`; on failure the handle is
// released and the error returned.
Outcome<PyRef> new_shared_vector_object(SharedVectorHandle value);

}  // namespace tavix::py
