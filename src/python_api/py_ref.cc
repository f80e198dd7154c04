#include "python_api/py_ref.h"

#include <atomic>
#include <mutex>
#include <vector>

namespace tavix::py {
namespace {

thread_local int attached = 0;

std::mutex pending_mutex;
std::vector<PyObject*>* pending = nullptr;  // never freed: drops may come at exit
std::atomic<bool> pending_any{false};

void apply_pending_drops() noexcept {
  if (!pending_any.load(std::memory_order_acquire)) return;
  std::vector<PyObject*> drops;
  {
    std::lock_guard<std::mutex> hold(pending_mutex);
    drops.swap(*pending);
    pending_any.store(false, std::memory_order_release);
  }
  // Dropping may run arbitrary finalisers; the queue lock is already free.
  for (PyObject* object : drops) Py_DECREF(object);
}

}  // namespace

void drop_reference(PyObject* object) noexcept {
  if (attached > 0) {
    Py_DECREF(object);
    return;
  }
  try {
    std::lock_guard<std::mutex> hold(pending_mutex);
    if (pending == nullptr) pending = new std::vector<PyObject*>();
    pending->push_back(object);
    pending_any.store(true, std::memory_order_release);
  } catch (...) {
    // Without memory for the queue the reference is leaked, never dropped
    // without the interpreter lock.
  }
}

Attach::Attach() noexcept {
  ++attached;
  apply_pending_drops();
}

Attach::~Attach() { --attached; }

ReleaseGil::ReleaseGil() noexcept : saved_count_(attached) {
  attached = 0;
  state_ = PyEval_SaveThread();
}

ReleaseGil::~ReleaseGil() {
  PyEval_RestoreThread(state_);
  attached = saved_count_;
  apply_pending_drops();
}

}  // namespace tavix::py
