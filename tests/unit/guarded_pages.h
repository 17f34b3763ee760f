#pragma once
// Writable pages between two unreadable ones, for inputs that must be read no further than their
// ends: an input placed to end at the last writable byte (or start at the first) crashes the test
// when a reader touches a byte past it (or before it).

#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstring>
#include <stdexcept>
#include <string_view>

namespace test_support {

class GuardedPages {
  public:
    /// At least `size` writable bytes (whole pages, one at the least) between the two guards.
    explicit GuardedPages(size_t size = 1) {
        const auto page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
        size_ = (size + page - 1) / page * page;
        if (size_ == 0) size_ = page;
        map_ = mmap(nullptr, size_ + 2 * page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (map_ == MAP_FAILED) throw std::runtime_error("mmap of the guarded pages failed");
        mapped_ = size_ + 2 * page;
        auto* base = static_cast<char*>(map_);
        if (mprotect(base, page, PROT_NONE) != 0 || mprotect(base + page + size_, page, PROT_NONE) != 0) {
            munmap(map_, mapped_);
            throw std::runtime_error("mprotect of a guard page failed");
        }
        begin_ = base + page;
    }
    ~GuardedPages() { munmap(map_, mapped_); }
    GuardedPages(const GuardedPages&) = delete;
    GuardedPages& operator=(const GuardedPages&) = delete;
    GuardedPages(GuardedPages&&) = delete;
    GuardedPages& operator=(GuardedPages&&) = delete;

    /// The first writable byte, the one past the last, and their count.
    char* begin() const { return begin_; }
    char* end() const { return begin_ + size_; }
    size_t size() const { return size_; }

    /// Copies `bytes` to end at the last writable byte; returns where they start.
    char* placeAtEnd(std::string_view bytes) {
        if (bytes.size() > size_) throw std::length_error("input larger than the guarded pages");
        char* at = end() - bytes.size();
        if (!bytes.empty()) std::memcpy(at, bytes.data(), bytes.size());
        return at;
    }
    /// Copies `bytes` to start at the first writable byte; returns that byte.
    char* placeAtStart(std::string_view bytes) {
        if (bytes.size() > size_) throw std::length_error("input larger than the guarded pages");
        if (!bytes.empty()) std::memcpy(begin_, bytes.data(), bytes.size());
        return begin_;
    }

  private:
    void* map_ = nullptr;
    size_t mapped_ = 0;
    char* begin_ = nullptr;
    size_t size_ = 0;
};

}  // namespace test_support
