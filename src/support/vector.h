// A shared, reference-counted array of doubles: leaf values, edge values,
// results and channel messages. Copying a Vector copies a handle; writers take
// a private copy first when the buffer is shared (copy on write). Counts are
// atomic because Vectors cross threads.
#pragma once

#include <atomic>
#include <cstddef>
#include <initializer_list>
#include <span>

namespace tavix {

class Vector {
 public:
  Vector() noexcept = default;  // empty, no buffer
  explicit Vector(size_t size, double fill = 0.0);
  Vector(std::initializer_list<double> values);
  explicit Vector(std::span<const double> values);

  Vector(const Vector& other) noexcept;
  Vector(Vector&& other) noexcept;
  Vector& operator=(const Vector& other) noexcept;
  Vector& operator=(Vector&& other) noexcept;
  ~Vector();

  size_t size() const { return block_ ? block_->size : 0; }
  bool empty() const { return size() == 0; }
  const double* data() const { return block_ ? block_->values : nullptr; }
  double operator[](size_t i) const { return block_->values[i]; }
  std::span<const double> span() const { return {data(), size()}; }
  const double* begin() const { return data(); }
  const double* end() const { return data() + size(); }

  // Writable entries; makes the buffer this handle's own first.
  double* mutable_data();
  std::span<double> mutable_span() { return {mutable_data(), size()}; }

  // Handles sharing this buffer, this one included; 0 for an empty Vector.
  size_t use_count() const;

 private:
  struct Block {
    std::atomic<size_t> refs;
    size_t size;
    double values[1];  // size entries follow the header
  };
  static Block* allocate(size_t size);
  void release() noexcept;

  Block* block_ = nullptr;
};

}  // namespace tavix
