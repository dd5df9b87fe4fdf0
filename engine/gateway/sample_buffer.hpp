#pragma once
// The samples of one audio block as results carry them: at most 512 floats (256 frames of
// two channels) held inside the object, so that making, copying and filling a result
// never touches the heap. Reads like a std::vector<float> (size, data, iteration,
// indexing, resize, assign); growing past the capacity throws std::length_error.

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
    SampleBuffer(const SampleBuffer& other) noexcept : size_(other.size_) {
        std::copy_n(other.values_.data(), size_, values_.data());
    }
    SampleBuffer& operator=(const SampleBuffer& other) noexcept {
        if (this != &other) {
            size_ = other.size_;
            std::copy_n(other.values_.data(), size_, values_.data());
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
    static constexpr std::size_t capacity() noexcept { return kCapacity; }
    float* data() noexcept { return values_.data(); }
    const float* data() const noexcept { return values_.data(); }
    float* begin() noexcept { return values_.data(); }
    float* end() noexcept { return values_.data() + size_; }
    const float* begin() const noexcept { return values_.data(); }
    const float* end() const noexcept { return values_.data() + size_; }
    float& operator[](std::size_t i) noexcept { return values_[i]; }
    const float& operator[](std::size_t i) const noexcept { return values_[i]; }
    float& at(std::size_t i) {
        if (i >= size_) throw std::out_of_range("sample index out of range");
        return values_[i];
    }
    const float& at(std::size_t i) const {
        if (i >= size_) throw std::out_of_range("sample index out of range");
        return values_[i];
    }
    float& front() noexcept { return values_[0]; }
    float& back() noexcept { return values_[size_ - 1]; }
    const float& front() const noexcept { return values_[0]; }
    const float& back() const noexcept { return values_[size_ - 1]; }

    void clear() noexcept { size_ = 0; }
    void reserve(std::size_t count) const { check(count); }
    // New samples are `value`.
    void resize(std::size_t count, float value = 0.0f) {
        check(count);
        if (count > size_) std::fill(values_.data() + size_, values_.data() + count, value);
        size_ = count;
    }
    void assign(std::size_t count, float value) {
        check(count);
        std::fill_n(values_.data(), count, value);
        size_ = count;
    }
    template <typename Iterator>
    void assign(Iterator first, Iterator last) {
        const auto count = static_cast<std::size_t>(std::distance(first, last));
        check(count);
        std::copy(first, last, values_.data());
        size_ = count;
    }
    void push_back(float value) {
        check(size_ + 1);
        values_[size_++] = value;
    }
    void pop_back() noexcept { --size_; }

    operator std::span<const float>() const noexcept { return {values_.data(), size_}; }  // NOLINT
    std::vector<float> to_vector() const { return {begin(), end()}; }

    friend bool operator==(const SampleBuffer& a, const SampleBuffer& b) noexcept {
        return std::equal(a.begin(), a.end(), b.begin(), b.end());
    }
    friend bool operator==(const SampleBuffer& a, const std::vector<float>& b) noexcept {
        return std::equal(a.begin(), a.end(), b.begin(), b.end());
    }

private:
    static void check(std::size_t count) {
        if (count > kCapacity) throw std::length_error("an audio block holds at most 512 samples");
    }

    std::size_t size_ = 0;
    std::array<float, kCapacity> values_;
};

}  // namespace orvex::service
