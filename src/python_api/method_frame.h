// The frame every Python method runs in, generated per method from its
// MethodDesc and its body: attach, parse the arguments into slots, check and
// borrow the receiver, convert each argument (by the body's parameter types,
// see conversions.h) in parameter order, run the body, convert its result,
// release the borrow, and raise an error value or a fatal error as a Python
// exception. Nothing that the body throws crosses into the interpreter.
//
// A body is a plain function returning Outcome<R>. Its first parameter says
// what kind of method it is:
//   const SharedBorrow<Payload>&  a method of the class holding Payload
//   PyTypeObject*                 a constructor (the type being instantiated)
//   anything else                 a static method
// The remaining parameters are the method's arguments, in order.
#pragma once

#include <array>
#include <new>
#include <optional>
#include <stdexcept>
#include <tuple>
#include <type_traits>
#include <utility>

#include "python_api/arg_parser.h"
#include "python_api/class_object.h"
#include "python_api/conversions.h"
#include "python_api/method_desc.h"
#include "python_api/py_error.h"
#include "python_api/type_builder.h"

namespace tavix::py {

// Runs `body` attached, turning every outcome into what the interpreter
// expects: a new reference, or null with an exception set.
template <typename Body>
PyObject* guarded(Body&& body) noexcept {
  Attach attach;
  try {
    Outcome<PyRef> result = body();
    if (result.ok()) return result.value().release();
    std::move(result.error()).restore();
  } catch (const FatalError& error) {
    raise_fatal(error);
  } catch (const std::bad_alloc&) {
    PyErr_NoMemory();
  } catch (const std::length_error&) {
    PyErr_NoMemory();
  } catch (const std::exception& error) {
    PyErr_SetString(PyExc_SystemError, error.what());
  } catch (...) {
    PyErr_SetString(PyExc_SystemError, "unknown C++ exception");
  }
  return nullptr;
}

namespace frame {

template <typename T>
struct IsBorrow : std::false_type {};
template <typename P>
struct IsBorrow<SharedBorrow<P>> : std::true_type {
  using Payload = P;
};

template <typename Tuple>
struct Head {
  using type = void;
};
template <typename H, typename... T>
struct Head<std::tuple<H, T...>> {
  using type = std::decay_t<H>;
};

template <typename Tuple>
struct Tail;
template <typename H, typename... T>
struct Tail<std::tuple<H, T...>> {
  using type = std::tuple<T...>;
};

template <typename T>
std::optional<PyError> convert_slot(PyObject* object, const char* name, std::optional<T>& out) {
  if (object == nullptr) {
    if constexpr (requires { FromPython<T>::absent(); }) {
      out.emplace(FromPython<T>::absent());
      return std::nullopt;
    } else {
      fatal("a parameter without default was left out");
    }
  }
  Outcome<T> value = FromPython<T>::convert(object);
  if (!value.ok()) return std::move(value.error()).for_argument(name);
  out.emplace(std::move(value.value()));
  return std::nullopt;
}

template <typename R>
Outcome<PyRef> result_to_python(Outcome<R>&& result) {
  if (!result.ok()) return std::move(result.error());
  return to_python(std::move(result.value()));
}

// Converts the slots as the argument types `Args` say, in order, and calls
// `call` with the values; the first failure is returned.
template <const MethodDesc& D, typename Args>
struct Arguments;
template <const MethodDesc& D, typename... A>
struct Arguments<D, std::tuple<A...>> {
  static_assert(sizeof...(A) == D.params.size(), "a body's arguments must match its parameter names");

  template <typename Call>
  static Outcome<PyRef> convert_then(PyObject* const* slots, Call&& call) {
    std::tuple<std::optional<std::decay_t<A>>...> values;
    std::optional<PyError> error;
    [&]<size_t... I>(std::index_sequence<I...>) {
      (void)(((error = convert_slot(slots[I], D.params[I], std::get<I>(values))), !error) && ...);
    }(std::index_sequence_for<A...>{});
    if (error) return std::move(*error);
    return std::apply([&](auto&... value) { return call(std::move(*value)...); }, values);
  }
};

template <const MethodDesc& D, auto Body>
struct Invoke;
template <const MethodDesc& D, typename R, typename... A, Outcome<R> (*Body)(A...)>
struct Invoke<D, Body> {
  using All = std::tuple<A...>;
  using First = typename Head<All>::type;
  static constexpr bool kHasReceiver = IsBorrow<First>::value;
  static constexpr bool kIsConstructor = std::is_same_v<First, PyTypeObject*>;
  using Args = std::conditional_t<kHasReceiver || kIsConstructor, typename Tail<All>::type, All>;

  static Outcome<PyRef> run(PyObject* self, PyObject* const* slots) {
    if constexpr (kHasReceiver) {
      Outcome<First> borrow = extract_self<typename IsBorrow<First>::Payload>(self);
      if (!borrow.ok()) return std::move(borrow.error());
      // The borrow is held until the result is converted.
      return Arguments<D, Args>::convert_then(slots, [&](auto&&... values) {
        return result_to_python(Body(borrow.value(), std::move(values)...));
      });
    } else {
      return Arguments<D, Args>::convert_then(slots, [&](auto&&... values) {
        return result_to_python(Body(std::move(values)...));
      });
    }
  }

  static Outcome<PyRef> construct(PyTypeObject* type, PyObject* const* slots) {
    return Arguments<D, Args>::convert_then(slots, [&](auto&&... values) {
      return result_to_python(Body(type, std::move(values)...));
    });
  }
};

template <const MethodDesc& D, auto Body>
PyObject* fastcall(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return guarded([&]() -> Outcome<PyRef> {
    std::array<PyObject*, D.params.size()> slots;
    if (auto error = parse_fastcall(D, args, nargs, kwnames, slots.data())) return std::move(*error);
    return Invoke<D, Body>::run(self, slots.data());
  });
}

template <const MethodDesc& D, auto Body>
PyObject* noargs(PyObject* self, PyObject* /*unused*/) {
  return guarded([&]() -> Outcome<PyRef> { return Invoke<D, Body>::run(self, nullptr); });
}

}  // namespace frame

// The method-table row of a method with description D and body Body.
template <const MethodDesc& D, auto Body>
inline MethodRow method_row() {
  using Call = frame::Invoke<D, Body>;
  if constexpr (D.params.size() == 0) {
    static_assert(Call::kHasReceiver, "methods without arguments take a receiver");
    return MethodRow{&D, METH_NOARGS,
                     reinterpret_cast<void (*)()>(&frame::noargs<D, Body>)};
  } else {
    constexpr int kStatic = Call::kHasReceiver ? 0 : METH_STATIC;
    return MethodRow{&D, METH_FASTCALL | METH_KEYWORDS | kStatic,
                     reinterpret_cast<void (*)()>(&frame::fastcall<D, Body>)};
  }
}

// The constructor slot (tp_new) of a class, parsed by D (named "__new__").
template <const MethodDesc& D, auto Body>
PyObject* constructor(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  return guarded([&]() -> Outcome<PyRef> {
    std::array<PyObject*, D.params.size()> slots;
    if (auto error = parse_tuple_dict(D, args, kwargs, slots.data())) return std::move(*error);
    return frame::Invoke<D, Body>::construct(type, slots.data());
  });
}

}  // namespace tavix::py
