// What the codec holds while it reads a large document and what it keeps after it. This test
// binary replaces the global allocation functions to count the bytes in use; each case runs
// in a thread of its own, as a request does, so that whatever the thread keeps is counted.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <new>
#include <string>
#include <thread>

#include "eq/EqService.h"

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define EQ_MEMORY_TEST_SANITIZED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define EQ_MEMORY_TEST_SANITIZED 1
#endif
#endif

#if defined(EQ_MEMORY_TEST_SANITIZED)
// A sanitizer brings its own allocation functions, which must not be replaced: its allocator
// counts the bytes in use, but keeps no peak, so there only what a request keeps is checked.
extern "C" std::size_t __sanitizer_get_current_allocated_bytes();

namespace {
constexpr bool kPeakCounted = false;
std::atomic<std::size_t> peak{0};
std::size_t bytesInUse() { return __sanitizer_get_current_allocated_bytes(); }
}  // namespace
#else
namespace {

constexpr bool kPeakCounted = true;
// Every block carries its size in front, so that a release knows what it gives back.
constexpr std::size_t kHeader = alignof(std::max_align_t);
std::atomic<std::size_t> inUse{0};
std::atomic<std::size_t> peak{0};

std::size_t bytesInUse() { return inUse.load(); }

void* allocate(std::size_t n) {
    auto* p = static_cast<unsigned char*>(std::malloc(n + kHeader));
    if (p == nullptr) throw std::bad_alloc();
    *reinterpret_cast<std::size_t*>(p) = n;
    const std::size_t now = inUse.fetch_add(n) + n;
    std::size_t seen = peak.load();
    while (now > seen && !peak.compare_exchange_weak(seen, now)) {
    }
    return p + kHeader;
}

void release(void* block) {
    if (block == nullptr) return;
    auto* p = static_cast<unsigned char*>(block) - kHeader;
    inUse.fetch_sub(*reinterpret_cast<std::size_t*>(p));
    std::free(p);
}

}  // namespace

void* operator new(std::size_t n) { return allocate(n); }
void* operator new[](std::size_t n) { return allocate(n); }
void operator delete(void* p) noexcept { release(p); }
void operator delete[](void* p) noexcept { release(p); }
void operator delete(void* p, std::size_t) noexcept { release(p); }
void operator delete[](void* p, std::size_t) noexcept { release(p); }
#endif

namespace eq {
namespace {

constexpr std::size_t kDocumentBytes = 2u << 20;  // above the reader's 1 MiB rule

// `head` + `item` repeated (comma-separated) to about kDocumentBytes + `tail`.
std::string document(const std::string& head, const std::string& item, const std::string& tail) {
    std::string doc = head;
    doc.reserve(kDocumentBytes + item.size() + tail.size() + 1);
    while (doc.size() < kDocumentBytes) {
        if (doc.size() > head.size()) doc.push_back(',');
        doc += item;
    }
    return doc + tail;
}

struct Case {
    const char* name;
    std::string doc;
};

void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

class CodecMemoryTest : public ::testing::TestWithParam<Case> {};

// A request keeps nothing of its document, and reading it takes a few times its text (the
// reader's padded copy and its index of it), never a record per array item.
TEST_P(CodecMemoryTest, ARequestKeepsNothingAndReadsInLittleMore) {
    const std::string& doc = GetParam().doc;
    std::size_t kept = 0;
    std::size_t used = 0;
    std::thread request([&] {
        EqService codec;
        codec.SetTrace(nullptr);
        hexa::Image warm;
        // The thread's reader exists from here on.
        (void)codec.EqEncode(R"({"Delay":[{"channel":1,"param":{"sample":1}}]})", warm);
        const std::size_t before = bytesInUse();
        peak = before;
        {
            hexa::Image image;
            (void)codec.EqEncode(doc, image);
        }
        kept = std::max(bytesInUse(), before) - before;
        used = peak.load() - before;
    });
    request.join();
    EXPECT_LT(kept, 64u << 10) << "bytes kept by the thread after the request";
    if (kPeakCounted) {
        EXPECT_LT(used, 12 * doc.size()) << "bytes in use while reading";
    }
}

INSTANTIATE_TEST_SUITE_P(
    Documents, CodecMemoryTest,
    ::testing::Values(
        Case{"GainOfZeros", document(R"({"Gain":[)", "0", "]}")},
        Case{"EmptyBiquadStages", document(R"({"Biquad":[{"param":{"biquad":[)", "{}", "]}}]}")},
        Case{"GainsGivenAgainAndAgain",
             document("{", R"("Gain":[{"channel":0},{"channel":1},{"channel":2}])", "}")},
        Case{"UnreadArray",
             document(R"({"Other":[)", "0", R"(],"Delay":[{"channel":1,"param":{"sample":1}}]})")}),
    [](const ::testing::TestParamInfo<Case>& i) { return std::string(i.param.name); });

}  // namespace
}  // namespace eq
