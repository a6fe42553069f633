/*
 * Keeps secret bytes in memory that is zeroed with sodium_memzero before it is released or shrunk,
 * and draws random bytes from libsodium. SecretStorage owns a raw buffer of capacity_ bytes, of
 * which size_ are in use. Growth goes through reserve, which copies into a fresh block and wipes
 * the old one. Moves hand the buffer over and leave the source empty. sodium_init runs once, on
 * first use of the random source.
 */
#include "vault_core/secret.hpp"

#include <sodium.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <new>
#include <utility>

namespace core {

namespace {
// libsodium must be initialised once before its random source is used.
struct SodiumInit {
  SodiumInit() {
    if (sodium_init() < 0) std::abort();
  }
};
void ensure_sodium() {
  // A function-local static is initialised exactly once, even when threads race, so sodium_init
  // runs only on the first call.
  static const SodiumInit init;
  (void)init;
}
}  // namespace

void wipe(void* data, std::size_t size) noexcept {
  if (data != nullptr && size != 0) sodium_memzero(data, size);
}

namespace detail {

SecretStorage::SecretStorage(std::size_t size) {
  resize(size);
}

SecretStorage::SecretStorage(const void* data, std::size_t size) {
  append(data, size);
}

SecretStorage::SecretStorage(SecretStorage&& other) noexcept
    : data_(std::exchange(other.data_, nullptr)),
      size_(std::exchange(other.size_, 0)),
      capacity_(std::exchange(other.capacity_, 0)) {}

SecretStorage& SecretStorage::operator=(SecretStorage&& other) noexcept {
  if (this != &other) {
    release();
    data_ = std::exchange(other.data_, nullptr);
    size_ = std::exchange(other.size_, 0);
    capacity_ = std::exchange(other.capacity_, 0);
  }
  return *this;
}

SecretStorage::~SecretStorage() {
  release();
}

void SecretStorage::release() noexcept {
  if (data_ != nullptr) {
    // Zeroes the whole capacity, not just size_, so any bytes past size_ are covered too.
    sodium_memzero(data_, capacity_);
    ::operator delete(data_);
  }
  data_ = nullptr;
  size_ = 0;
  capacity_ = 0;
}

void SecretStorage::reserve(std::size_t capacity) {
  if (capacity <= capacity_) return;
  // Only the bytes in use are copied; the rest is written before it is read
  // (append, resize) and wiped with the whole capacity on release.
  auto* fresh = static_cast<unsigned char*>(::operator new(capacity));
  if (size_ != 0) std::memcpy(fresh, data_, size_);
  const std::size_t size = size_;
  release();  // wipes the old bytes before the memory goes back
  data_ = fresh;
  size_ = size;
  capacity_ = capacity;
}

void SecretStorage::resize(std::size_t size) {
  const std::size_t old_size = size_;
  resize_for_overwrite(size);
  // Unlike resize_for_overwrite, new bytes here read as zero: growing from 4 to 8 zeroes bytes 4
  // through 7.
  if (size > old_size) std::memset(data_ + old_size, 0, size - old_size);
}

void SecretStorage::resize_for_overwrite(std::size_t size) {
  // Growth at least doubles: with capacity 16 and a new size of 20, 32 bytes are reserved. Added
  // bytes are left as found for the caller to fill. Shrinking zeroes the cut-off tail.
  if (size > capacity_) reserve(std::max(size, capacity_ * 2));
  if (size < size_) sodium_memzero(data_ + size, size_ - size);
  size_ = size;
}

void SecretStorage::append(const void* data, std::size_t size) {
  if (size == 0) return;
  // Uses the same doubling: at size 10 and capacity 16, appending 10 bytes reserves 32.
  if (size_ + size > capacity_) reserve(std::max(size_ + size, capacity_ * 2));
  std::memcpy(data_ + size_, data, size);
  size_ += size;
}

// Zeroes only the bytes in use and keeps the allocation for reuse.
void SecretStorage::clear() noexcept {
  if (data_ != nullptr) sodium_memzero(data_, size_);
  size_ = 0;
}

}  // namespace detail

bool SecretBytes::equals(std::span<const unsigned char> other) const noexcept {
  // Lengths are compared openly. sodium_memcmp then compares the contents in time that does not
  // depend on where they first differ.
  if (other.size() != size()) return false;
  if (size() == 0) return true;
  return sodium_memcmp(data(), other.data(), size()) == 0;
}

void random_bytes(std::span<unsigned char> out) noexcept {
  ensure_sodium();
  randombytes_buf(out.data(), out.size());
}

SecretBytes random_secret(std::size_t size) {
  // for_overwrite skips zero-filling because random_bytes writes every byte.
  auto out = SecretBytes::for_overwrite(size);
  random_bytes(out.span());
  return out;
}

}  // namespace core
