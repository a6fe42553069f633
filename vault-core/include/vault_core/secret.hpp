// Zeroing buffers for every key, password, item field and frame buffer.
//
// Bytes live on the heap only (never in a small-string buffer), are wiped with
// sodium_memzero on destruction and before every reallocation, and the types
// are move-only so a secret is never copied by accident. The wipe happens on
// release, not on allocation: bytes that are about to be written (a copy, a
// file read, a decryption) are not zeroed first.
#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>
#include <memory>
#include <span>
#include <string>
#include <string_view>

namespace core {

// Wipes and frees heap memory; usable as a standard allocator so containers
// (and the JSON layer's strings) never leave secrets behind in freed memory.
void wipe(void* data, std::size_t size) noexcept;

template <class T>
struct WipingAllocator {
  using value_type = T;
  WipingAllocator() noexcept = default;
  template <class U>
  WipingAllocator(const WipingAllocator<U>&) noexcept {}
  T* allocate(std::size_t n) { return std::allocator<T>{}.allocate(n); }
  void deallocate(T* p, std::size_t n) noexcept {
    wipe(p, n * sizeof(T));
    std::allocator<T>{}.deallocate(p, n);
  }
  template <class U>
  bool operator==(const WipingAllocator<U>&) const noexcept {
    return true;
  }
};

// A std::string whose heap storage is wiped when released. Short values sit in
// the object itself; use it for transient parsing, never for keeping secrets.
using WipedString = std::basic_string<char, std::char_traits<char>, WipingAllocator<char>>;

namespace detail {
// Heap buffer shared by SecretBytes and SecretText.
class SecretStorage {
 public:
  SecretStorage() noexcept = default;
  explicit SecretStorage(std::size_t size);  // zero-filled
  SecretStorage(const void* data, std::size_t size);
  SecretStorage(SecretStorage&& other) noexcept;
  SecretStorage& operator=(SecretStorage&& other) noexcept;
  SecretStorage(const SecretStorage&) = delete;
  SecretStorage& operator=(const SecretStorage&) = delete;
  ~SecretStorage();

  unsigned char* data() noexcept { return data_; }
  const unsigned char* data() const noexcept { return data_; }
  std::size_t size() const noexcept { return size_; }
  std::size_t capacity() const noexcept { return capacity_; }
  bool empty() const noexcept { return size_ == 0; }

  void reserve(std::size_t capacity);
  void resize(std::size_t size);  // new bytes are zero
  // New bytes are left as they are: the caller writes every one of them (or
  // cuts them off again with resize) before anything reads them.
  void resize_for_overwrite(std::size_t size);
  void append(const void* data, std::size_t size);
  void clear() noexcept;  // wipes, keeps the allocation

 private:
  void release() noexcept;
  unsigned char* data_ = nullptr;
  std::size_t size_ = 0;
  std::size_t capacity_ = 0;
};
}  // namespace detail

class SecretBytes {
 public:
  SecretBytes() noexcept = default;
  explicit SecretBytes(std::size_t size) : storage_(size) {}
  explicit SecretBytes(std::span<const unsigned char> bytes)
      : storage_(bytes.data(), bytes.size()) {}
  SecretBytes(const void* data, std::size_t size) : storage_(data, size) {}
  static SecretBytes from_view(std::string_view text) {
    return SecretBytes(text.data(), text.size());
  }
  // `size` bytes that the caller fills at once (a decryption, a decoder, the
  // random source): they are not zeroed first.
  static SecretBytes for_overwrite(std::size_t size) {
    SecretBytes out;
    out.resize_for_overwrite(size);
    return out;
  }

  SecretBytes(SecretBytes&&) noexcept = default;
  SecretBytes& operator=(SecretBytes&&) noexcept = default;

  // An explicit copy, where a second owner is really wanted.
  SecretBytes clone() const { return SecretBytes(data(), size()); }

  unsigned char* data() noexcept { return storage_.data(); }
  const unsigned char* data() const noexcept { return storage_.data(); }
  std::size_t size() const noexcept { return storage_.size(); }
  bool empty() const noexcept { return storage_.empty(); }
  unsigned char& operator[](std::size_t i) noexcept { return storage_.data()[i]; }
  unsigned char operator[](std::size_t i) const noexcept { return storage_.data()[i]; }

  std::span<unsigned char> span() noexcept { return {data(), size()}; }
  std::span<const unsigned char> span() const noexcept { return {data(), size()}; }
  std::string_view view() const noexcept { return {reinterpret_cast<const char*>(data()), size()}; }

  void reserve(std::size_t n) { storage_.reserve(n); }
  void resize(std::size_t n) { storage_.resize(n); }
  void resize_for_overwrite(std::size_t n) { storage_.resize_for_overwrite(n); }
  void append(std::span<const unsigned char> bytes) { storage_.append(bytes.data(), bytes.size()); }
  void append(std::string_view text) { storage_.append(text.data(), text.size()); }
  void push_back(unsigned char b) { storage_.append(&b, 1); }
  void clear() noexcept { storage_.clear(); }

  // Constant-time comparison of contents.
  bool equals(std::span<const unsigned char> other) const noexcept;

 private:
  detail::SecretStorage storage_;
};

// UTF-8 text (a password, an item field) with the same guarantees.
class SecretText {
 public:
  SecretText() noexcept = default;
  explicit SecretText(std::string_view text) : storage_(text.data(), text.size()) {}
  SecretText(SecretText&&) noexcept = default;
  SecretText& operator=(SecretText&&) noexcept = default;

  SecretText clone() const { return SecretText(view()); }
  SecretBytes to_bytes() const { return SecretBytes(storage_.data(), storage_.size()); }

  const char* data() const noexcept { return reinterpret_cast<const char*>(storage_.data()); }
  char* data() noexcept { return reinterpret_cast<char*>(storage_.data()); }
  std::size_t size() const noexcept { return storage_.size(); }
  bool empty() const noexcept { return storage_.empty(); }
  std::string_view view() const noexcept { return {data(), size()}; }
  std::span<const unsigned char> bytes() const noexcept {
    return {storage_.data(), storage_.size()};
  }

  void reserve(std::size_t n) { storage_.reserve(n); }
  void append(std::string_view text) { storage_.append(text.data(), text.size()); }
  void push_back(char c) { storage_.append(&c, 1); }
  void clear() noexcept { storage_.clear(); }
  void resize(std::size_t n) { storage_.resize(n); }

  bool operator==(std::string_view other) const noexcept { return view() == other; }
  bool operator==(const SecretText& other) const noexcept { return view() == other.view(); }

 private:
  detail::SecretStorage storage_;
};

// Fills the buffer from the system's random source.
void random_bytes(std::span<unsigned char> out) noexcept;
SecretBytes random_secret(std::size_t size);

}  // namespace core
