/*
 * Fills one slot per declared parameter from a Python call, in both the vectorcall and the
 * tuple-plus-dict conventions. Each TypeError is worded like the interpreter's own. Both entry
 * points first clear the slots. They then copy the positional arguments in order, match each
 * keyword against the parameter names, and finally check that the leading `desc.required`
 * parameters are filled. Slots hold borrowed references, valid only during the call.
 */
#include "python_api/arg_parser.h"

#include <cstring>
#include <vector>

#include <fmt/format.h>

namespace tavix::py {
namespace {

std::optional<PyError> type_error(std::string message) {
  return PyError::lazy(PyExc_TypeError, std::move(message));
}

// Extra positional arguments are refused before any slot is set. The message gives a range only
// when some parameters are optional. For example, with 3 parameters, 1 of them required, and 4
// arguments given: "<name> takes from 1 to 3 positional arguments but 4 were given".
std::optional<PyError> take_positional(const MethodDesc& desc, PyObject* const* args,
                                       Py_ssize_t nargs, PyObject** slots) {
  const size_t total = desc.params.size();
  const size_t given = static_cast<size_t>(nargs);
  if (given > total) {
    const char* verb = given == 1 ? "was" : "were";
    if (desc.required < total) {
      return type_error(fmt::format("{} takes from {} to {} positional arguments but {} {} given",
                                    desc.display_name(), desc.required, total, given, verb));
    }
    return type_error(fmt::format("{} takes {} positional arguments but {} {} given",
                                  desc.display_name(), total, given, verb));
  }
  for (size_t i = 0; i < given; ++i) slots[i] = args[i];
  return std::nullopt;
}

// The keyword is compared byte for byte, as UTF-8, with each parameter name. A slot already filled
// by position or by an earlier keyword is a duplicate. A key that fails UTF-8 conversion returns
// the pending Python error.
std::optional<PyError> take_keyword(const MethodDesc& desc, PyObject* key, PyObject* value,
                                    PyObject** slots) {
  Py_ssize_t length = 0;
  const char* text = PyUnicode_AsUTF8AndSize(key, &length);
  if (text == nullptr) return PyError::fetch();
  const std::string_view name(text, static_cast<size_t>(length));
  for (size_t i = 0; i < desc.params.size(); ++i) {
    if (name != desc.params[i]) continue;
    if (slots[i] != nullptr) {
      return type_error(
          fmt::format("{} got multiple values for argument '{}'", desc.display_name(), name));
    }
    slots[i] = value;
    return std::nullopt;
  }
  return type_error(
      fmt::format("{} got an unexpected keyword argument '{}'", desc.display_name(), name));
}

// Only the first `desc.required` parameters are checked, so the required parameters are the
// leading ones. The names are joined as Python joins them: 'a'; 'a' and 'b'; 'a', 'b', and 'c'.
std::optional<PyError> check_required(const MethodDesc& desc, PyObject** slots) {
  std::vector<const char*> missing;
  for (size_t i = 0; i < desc.required; ++i) {
    if (slots[i] == nullptr) missing.push_back(desc.params[i]);
  }
  if (missing.empty()) return std::nullopt;
  std::string list;
  for (size_t i = 0; i < missing.size(); ++i) {
    if (i > 0) {
      if (missing.size() == 2) {
        list += " and ";
      } else {
        list += i + 1 == missing.size() ? ", and " : ", ";
      }
    }
    list += fmt::format("'{}'", missing[i]);
  }
  return type_error(fmt::format("{} missing {} required {} {}: {}", desc.display_name(),
                                missing.size(), "positional",
                                missing.size() == 1 ? "argument" : "arguments", list));
}

}  // namespace

std::optional<PyError> parse_fastcall(const MethodDesc& desc, PyObject* const* args,
                                      Py_ssize_t nargs, PyObject* kwnames, PyObject** slots) {
  // Strips the offset flag that may be set in the vectorcall argument count.
  nargs = PyVectorcall_NARGS(nargs);
  for (size_t i = 0; i < desc.params.size(); ++i) slots[i] = nullptr;
  if (auto error = take_positional(desc, args, nargs, slots)) return error;
  if (kwnames != nullptr) {
    const Py_ssize_t count = PyTuple_GET_SIZE(kwnames);
    for (Py_ssize_t k = 0; k < count; ++k) {
      // Keyword values follow the positional ones in `args`, so the value of keyword k is
      // args[nargs + k].
      if (auto error = take_keyword(desc, PyTuple_GET_ITEM(kwnames, k), args[nargs + k], slots)) {
        return error;
      }
    }
  }
  return check_required(desc, slots);
}

std::optional<PyError> parse_tuple_dict(const MethodDesc& desc, PyObject* args,
                                        PyObject* kwargs, PyObject** slots) {
  for (size_t i = 0; i < desc.params.size(); ++i) slots[i] = nullptr;
  if (auto error = take_positional(desc, &PyTuple_GET_ITEM(args, 0), PyTuple_GET_SIZE(args), slots)) {
    return error;
  }
  if (kwargs != nullptr) {
    Py_ssize_t position = 0;
    PyObject* key = nullptr;
    PyObject* value = nullptr;
    while (PyDict_Next(kwargs, &position, &key, &value)) {
      if (auto error = take_keyword(desc, key, value, slots)) return error;
    }
  }
  return check_required(desc, slots);
}

}  // namespace tavix::py
