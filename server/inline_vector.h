#pragma once
// A growable array of trivially copyable values whose first N elements live inside the object:
// the usual sizes cost no heap allocation. Neither copyable nor movable (the elements may live
// inside the object). Not thread-safe.

#include <cstdint>
#include <cstring>
#include <memory>
#include <new>
#include <type_traits>

namespace server {

template <typename T, uint32_t N>
class InlineVector {
    static_assert(std::is_trivially_copyable_v<T>);

  public:
    InlineVector() = default;
    InlineVector(const InlineVector&) = delete;
    InlineVector& operator=(const InlineVector&) = delete;

    void push_back(const T& v) {
        if (size_ == cap_) grow();
        ::new (static_cast<void*>(data_ + size_)) T(v);
        ++size_;
    }
    void clear() { size_ = 0; }
    /// Gives back heap storage; the contents are dropped.
    void release() {
        heap_.reset();
        data_ = inlineData();
        cap_ = N;
        size_ = 0;
    }

    T* data() { return data_; }
    const T* data() const { return data_; }
    uint32_t size() const { return size_; }
    uint32_t capacity() const { return cap_; }
    T* begin() { return data_; }
    T* end() { return data_ + size_; }
    const T* begin() const { return data_; }
    const T* end() const { return data_ + size_; }

  private:
    T* inlineData() { return reinterpret_cast<T*>(inline_); }
    void grow() {
        uint32_t cap = cap_ * 2;
        std::unique_ptr<T[]> b(new T[cap]);
        std::memcpy(static_cast<void*>(b.get()), data_, sizeof(T) * size_);
        heap_ = std::move(b);
        data_ = heap_.get();
        cap_ = cap;
    }

    // The inline elements are constructed only as they are added: a new vector touches none of
    // its inline room.
    T* data_ = inlineData();
    uint32_t size_ = 0, cap_ = N;
    std::unique_ptr<T[]> heap_;
    alignas(T) unsigned char inline_[N * sizeof(T)];
};

}  // namespace server
