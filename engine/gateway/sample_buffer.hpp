#pragma once
// The samples of one audio block as results carry them: up to 512 floats (256 frames of
// two channels, every block the protocol carries) held inside the object, so that making,
// copying and filling a result never touches the heap. Reads like a std::vector<float>
// (size, data, iteration, indexing, resize, assign); a larger count, which no block on the
// wire has, is held on the heap instead.

#include <algorithm>
#include <array>
#include <cstddef>
#include <initializer_list>
#include <span>
#include <stdexcept>
#include <vector>

namespace orvex::service {

class SampleBuffer {
public:
    using value_type = float;
    using size_type = std::size_t;
    using iterator = float*;
    using const_iterator = const float*;
    using reference = float&;
    using const_reference = const float&;

    static constexpr std::size_t kCapacity = 512;

    SampleBuffer() noexcept = default;
    explicit SampleBuffer(std::size_t count, float value = 0.0f) { assign(count, value); }
    SampleBuffer(std::initializer_list<float> values) { assign(values.begin(), values.end()); }
    SampleBuffer(std::span<const float> values) { assign(values.begin(), values.end()); }  // NOLINT: like a vector
    SampleBuffer(const std::vector<float>& values) { assign(values.begin(), values.end()); }  // NOLINT
    SampleBuffer(const SampleBuffer& other) { assign(other.begin(), other.end()); }
    SampleBuffer(SampleBuffer&& other) noexcept : size_(other.size_), spill_(std::move(other.spill_)) {
        if (size_ <= kCapacity) std::copy_n(other.values_.data(), size_, values_.data());
        other.size_ = 0;
    }
    SampleBuffer& operator=(const SampleBuffer& other) {
        if (this != &other) assign(other.begin(), other.end());
        return *this;
    }
    SampleBuffer& operator=(SampleBuffer&& other) noexcept {
        if (this != &other) {
            size_ = other.size_;
            if (size_ <= kCapacity) {
                std::copy_n(other.values_.data(), size_, values_.data());
            } else {
                spill_.swap(other.spill_);
            }
            other.size_ = 0;
        }
        return *this;
    }
    SampleBuffer& operator=(std::span<const float> values) {
        assign(values.begin(), values.end());
        return *this;
    }
    SampleBuffer& operator=(const std::vector<float>& values) {
        assign(values.begin(), values.end());
        return *this;
    }
    SampleBuffer& operator=(std::initializer_list<float> values) {
        assign(values.begin(), values.end());
        return *this;
    }

    std::size_t size() const noexcept { return size_; }
    bool empty() const noexcept { return size_ == 0; }
    // Whether the samples are held inside the object: every block the protocol allows is.
    bool inline_storage() const noexcept { return size_ <= kCapacity; }
    float* data() noexcept { return size_ <= kCapacity ? values_.data() : spill_.data(); }
    const float* data() const noexcept { return size_ <= kCapacity ? values_.data() : spill_.data(); }
    float* begin() noexcept { return data(); }
    float* end() noexcept { return data() + size_; }
    const float* begin() const noexcept { return data(); }
    const float* end() const noexcept { return data() + size_; }
    float& operator[](std::size_t i) noexcept { return data()[i]; }
    const float& operator[](std::size_t i) const noexcept { return data()[i]; }
    float& at(std::size_t i) {
        if (i >= size_) throw std::out_of_range("sample index out of range");
        return data()[i];
    }
    const float& at(std::size_t i) const {
        if (i >= size_) throw std::out_of_range("sample index out of range");
        return data()[i];
    }
    float& front() noexcept { return data()[0]; }
    float& back() noexcept { return data()[size_ - 1]; }
    const float& front() const noexcept { return data()[0]; }
    const float& back() const noexcept { return data()[size_ - 1]; }

    void clear() noexcept { size_ = 0; }
    void reserve(std::size_t count) {
        if (count > kCapacity) spill_.reserve(count);
    }
    // New samples are `value`.
    void resize(std::size_t count, float value = 0.0f) {
        const std::size_t kept = std::min(size_, count);
        float* at = hold(count, kept);
        std::fill(at + kept, at + count, value);
        size_ = count;
    }
    void assign(std::size_t count, float value) {
        std::fill_n(hold(count, 0), count, value);
        size_ = count;
    }
    template <typename Iterator>
    void assign(Iterator first, Iterator last) {
        const auto count = static_cast<std::size_t>(std::distance(first, last));
        std::copy(first, last, hold(count, 0));
        size_ = count;
    }
    void push_back(float value) {
        float* at = hold(size_ + 1, size_);
        at[size_++] = value;
    }
    void pop_back() { resize(size_ - 1); }

    operator std::span<const float>() const noexcept { return {data(), size_}; }  // NOLINT
    std::vector<float> to_vector() const { return {begin(), end()}; }

    friend bool operator==(const SampleBuffer& a, const SampleBuffer& b) noexcept {
        return std::equal(a.begin(), a.end(), b.begin(), b.end());
    }
    friend bool operator==(const SampleBuffer& a, const std::vector<float>& b) noexcept {
        return std::equal(a.begin(), a.end(), b.begin(), b.end());
    }

private:
    // Storage for `count` samples whose first `kept` keep their values; the size is set by
    // the caller afterwards. Up to kCapacity the samples stay inside the object.
    float* hold(std::size_t count, std::size_t kept) {
        const bool spilled = size_ > kCapacity;
        if (count <= kCapacity) {
            if (spilled) std::copy_n(spill_.data(), kept, values_.data());
            return values_.data();
        }
        if (!spilled) spill_.assign(values_.data(), values_.data() + kept);
        spill_.resize(count);
        return spill_.data();
    }

    std::size_t size_ = 0;
    std::array<float, kCapacity> values_;
    std::vector<float> spill_;
};

}  // namespace orvex::service
