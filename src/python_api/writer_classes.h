// The five writer classes: the Python face of the sending ends of a model's
// source channels. Their payloads are the writer values of the channel layer,
// moved in unchanged; a write converts, sends and returns without waiting and
// without taking any lock.
#pragma once

#include "channels/writers.h"
#include "python_api/class_object.h"
#include "python_api/py_error.h"
#include "python_api/type_builder.h"

namespace tavix::py {

ClassSpec& probability_writer_class();
ClassSpec& density_writer_class();
ClassSpec& number_writer_class();
ClassSpec& boolean_writer_class();
ClassSpec& categorical_writer_class();

template <>
ClassSpec& class_of<ProbabilityWriterValue>();
template <>
ClassSpec& class_of<DensityWriterValue>();
template <>
ClassSpec& class_of<NumberWriterValue>();
template <>
ClassSpec& class_of<BooleanWriterValue>();
template <>
ClassSpec& class_of<CategoricalWriterValue>();

// A new object of the class of the writer's kind holding its payload. Call it
// with the interpreter lock held and no other lock; on failure the writer's
// senders are released and the error returned.
Outcome<PyRef> writer_into_object(Writer writer);

}  // namespace tavix::py
