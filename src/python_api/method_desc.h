// The declarative description of one Python method: it drives the method
// table, the doc string and the argument parser.
#pragma once

#include <cstddef>
#include <span>
#include <string>

namespace tavix::py {

struct MethodDesc {
  const char* class_name;
  const char* name;  // "__new__" for a constructor
  // The text signature as the doc string begins with it, e.g.
  // "add_leaf($self, initial_value, initial_timestamp, token)".
  const char* text_signature;
  // Every parameter may be given by position or by name.
  std::span<const char* const> params;
  // The leading parameters without which a call is refused.
  size_t required;
  // Doc text after the signature block; "" when there is none.
  const char* doc = "";

  // "Class.method()", as messages name the method.
  std::string display_name() const {
    return std::string(class_name) + "." + name + "()";
  }
  // The stored doc string: signature, a line "--", an empty line, the text.
  std::string doc_string() const { return std::string(text_signature) + "\n--\n\n" + doc; }
};

}  // namespace tavix::py
