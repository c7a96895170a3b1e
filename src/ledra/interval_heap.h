// A double-ended priority queue: smallest and largest element in O(1), push and both pops
// in O(log n). Node i holds a[2i] <= a[2i+1]; the low ends form a min-heap, the high ends a
// max-heap, and every node's interval lies inside its parent's.
#pragma once

#include <cstddef>
#include <utility>
#include <vector>

namespace ledra {

template <class T, class Less>
class IntervalHeap {
 public:
  explicit IntervalHeap(Less less = Less()) : less_(std::move(less)) {}

  bool empty() const { return a_.empty(); }
  std::size_t size() const { return a_.size(); }
  void reserve(std::size_t n) { a_.reserve(n); }

  void push(T x) {
    a_.push_back(std::move(x));
    std::size_t pos = a_.size() - 1;
    if (pos % 2 == 1) {
      // Second element of the last node: order the pair, then climb on its side.
      if (less_(a_[pos], a_[pos - 1])) {
        std::swap(a_[pos], a_[pos - 1]);
        sift_up_min(pos - 1);
      } else {
        sift_up_max(pos);
      }
      return;
    }
    const std::size_t node = pos / 2;
    if (node == 0) return;
    const std::size_t parent = (node - 1) / 2;
    if (less_(a_[pos], a_[2 * parent])) {
      sift_up_min(pos);
    } else if (less_(a_[2 * parent + 1], a_[pos])) {
      sift_up_max(pos);
    }
  }

  const T& min() const { return a_[0]; }
  // The smallest element after min() (the heap must hold two or more): the smaller of the
  // two children's low ends, or the root's high end when it is alone.
  const T& second_min() const {
    if (a_.size() <= 3) return a_.size() == 2 ? a_[1] : a_[2];
    return a_.size() > 4 && less_(a_[4], a_[2]) ? a_[4] : a_[2];
  }
  const T& max() const { return a_.size() == 1 ? a_[0] : a_[1]; }

  T pop_min() {
    T out = std::move(a_[0]);
    T x = std::move(a_.back());
    a_.pop_back();
    if (!a_.empty()) fill_min_hole(std::move(x));
    return out;
  }

  // Replaces the smallest element (the heap must not be empty): pop_min and push in one sift.
  void replace_min(T x) { fill_min_hole(std::move(x)); }

  T pop_max() {
    if (a_.size() <= 2) {
      T out = std::move(a_.back());
      a_.pop_back();
      return out;
    }
    T out = std::move(a_[1]);
    T x = std::move(a_.back());
    a_.pop_back();
    const std::size_t n = a_.size();
    std::size_t i = 0;  // the hole is at a[2i+1]
    for (;;) {
      if (less_(x, a_[2 * i])) std::swap(x, a_[2 * i]);
      std::size_t c = 2 * i + 1;
      if (2 * c >= n) break;
      auto top = [&](std::size_t node) { return 2 * node + 1 < n ? 2 * node + 1 : 2 * node; };
      std::size_t p = top(c);
      if (2 * (c + 1) < n && less_(a_[p], a_[top(c + 1)])) {
        ++c;
        p = top(c);
      }
      if (!less_(x, a_[p])) break;
      a_[2 * i + 1] = std::move(a_[p]);
      if (p == 2 * c) {
        // A single-element node is the last one: the hole ends there.
        a_[p] = std::move(x);
        return out;
      }
      i = c;
    }
    a_[2 * i + 1] = std::move(x);
    return out;
  }

 private:
  // Fills the hole at a[0] with `x`, moving smaller elements up.
  void fill_min_hole(T x) {
    const std::size_t n = a_.size();
    std::size_t i = 0;  // the hole is at a[2i]
    for (;;) {
      if (2 * i + 1 < n && less_(a_[2 * i + 1], x)) std::swap(x, a_[2 * i + 1]);
      std::size_t c = 2 * i + 1;
      if (2 * c >= n) break;
      if (2 * (c + 1) < n && less_(a_[2 * (c + 1)], a_[2 * c])) ++c;
      if (!less_(a_[2 * c], x)) break;
      a_[2 * i] = std::move(a_[2 * c]);
      i = c;
    }
    a_[2 * i] = std::move(x);
  }
  void sift_up_min(std::size_t pos) {
    std::size_t node = pos / 2;
    while (node > 0) {
      const std::size_t parent = (node - 1) / 2;
      if (!less_(a_[pos], a_[2 * parent])) break;
      std::swap(a_[pos], a_[2 * parent]);
      pos = 2 * parent;
      node = parent;
    }
  }
  void sift_up_max(std::size_t pos) {
    std::size_t node = pos / 2;
    while (node > 0) {
      const std::size_t parent = (node - 1) / 2;
      if (!less_(a_[2 * parent + 1], a_[pos])) break;
      std::swap(a_[pos], a_[2 * parent + 1]);
      pos = 2 * parent + 1;
      node = parent;
    }
  }

  std::vector<T> a_;
  Less less_;
};

}  // namespace ledra
