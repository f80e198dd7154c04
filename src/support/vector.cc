/*
 * Keeps a Vector's values in one malloc'd block that holds an atomic count and the size before the
 * doubles. Copies raise the count, release lowers it and frees the block at zero, and mutable_data
 * gives a shared handle a fresh copy first.
 */
#include "support/vector.h"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>

namespace tavix {

Vector::Block* Vector::allocate(size_t size) {
  if (size == 0) return nullptr;
  // Refuses sizes whose byte count would overflow size_t before the header is added.
  if (size > (SIZE_MAX - offsetof(Block, values)) / sizeof(double)) throw std::bad_alloc();
  size_t bytes = offsetof(Block, values) + size * sizeof(double);
  void* raw = std::malloc(bytes);
  if (raw == nullptr) throw std::bad_alloc();
  Block* block = static_cast<Block*>(raw);
  // Memory from malloc holds no object yet, so the counter is constructed in place.
  new (&block->refs) std::atomic<size_t>(1);
  block->size = size;
  return block;
}

Vector::Vector(size_t size, double fill) : block_(allocate(size)) {
  if (block_) std::fill_n(block_->values, size, fill);
}

Vector::Vector(std::initializer_list<double> values) : Vector(std::span(values.begin(), values.size())) {}

Vector::Vector(std::span<const double> values) : block_(allocate(values.size())) {
  if (block_) std::memcpy(block_->values, values.data(), values.size() * sizeof(double));
}

Vector::Vector(const Vector& other) noexcept : block_(other.block_) {
  if (block_) block_->refs.fetch_add(1, std::memory_order_relaxed);
}

Vector::Vector(Vector&& other) noexcept : block_(other.block_) { other.block_ = nullptr; }

Vector& Vector::operator=(const Vector& other) noexcept {
  // Counting up before releasing keeps self-assignment from freeing the block it is about to hold
  // again.
  if (other.block_) other.block_->refs.fetch_add(1, std::memory_order_relaxed);
  release();
  block_ = other.block_;
  return *this;
}

Vector& Vector::operator=(Vector&& other) noexcept {
  if (this != &other) {
    release();
    block_ = other.block_;
    other.block_ = nullptr;
  }
  return *this;
}

Vector::~Vector() { release(); }

void Vector::release() noexcept {
  // Only the handle that takes the count from 1 to 0 frees the block.
  if (block_ && block_->refs.fetch_sub(1, std::memory_order_acq_rel) == 1) {
    std::free(block_);
  }
  block_ = nullptr;
}

double* Vector::mutable_data() {
  if (!block_) return nullptr;
  if (block_->refs.load(std::memory_order_acquire) != 1) {
    Vector own(span());
    *this = std::move(own);
  }
  return block_->values;
}

size_t Vector::use_count() const {
  return block_ ? block_->refs.load(std::memory_order_acquire) : 0;
}

}  // namespace tavix
