// The one shape of a test seam: a process-wide value (the command runner, the HTTP client, a
// back-off wait, paths of files a check reads) that a test replaces for the life of a scope.
#pragma once

#include <atomic>
#include <type_traits>
#include <utility>

namespace platform {

template <typename T>
class Seam {
  // Pointers and other plain values are read by worker threads while a test holds a scope, so
  // they are atomic; other values (paths, callbacks) are replaced only while nothing runs.
  static constexpr bool kAtomic = std::is_trivially_copyable_v<T>;

 public:
  explicit Seam(T initial = T{}) : value_(std::move(initial)) {}
  Seam(const Seam&) = delete;
  Seam& operator=(const Seam&) = delete;

  T Get() const {
    if constexpr (kAtomic) {
      return value_.load();
    } else {
      return value_;
    }
  }
  // The value in place, for values too large to copy on every read.
  const T& Ref() const requires(!kAtomic) { return value_; }
  T Exchange(T value) {
    if constexpr (kAtomic) {
      return value_.exchange(value);
    } else {
      return std::exchange(value_, std::move(value));
    }
  }

  // Puts value in place until the scope ends, then the previous one back.
  class Scoped {
   public:
    Scoped(Seam& seam, T value) : seam_(seam), previous_(seam.Exchange(std::move(value))) {}
    ~Scoped() { seam_.Exchange(std::move(previous_)); }
    Scoped(const Scoped&) = delete;
    Scoped& operator=(const Scoped&) = delete;

   private:
    Seam& seam_;
    T previous_;
  };

 private:
  std::conditional_t<kAtomic, std::atomic<T>, T> value_;
};

}  // namespace platform
