// Lengths that come from a request must not size an allocation before anything checks them:
// a GUI asking for 4 GiB would take the service down with it. This test binary replaces the
// global allocation functions to see the largest single allocation of each call, and refuses
// (std::bad_alloc) any above the bound while a case runs.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <new>

#include "amp/link/testing/FakeLink.h"
#include "amp/tuning/TuneTransfer.h"

namespace {

constexpr std::size_t kBound = 64u << 20;
std::atomic<bool> armed{false};
std::atomic<std::size_t> largest{0};

void* allocate(std::size_t n) {
    if (armed.load(std::memory_order_relaxed)) {
        std::size_t seen = largest.load(std::memory_order_relaxed);
        while (n > seen && !largest.compare_exchange_weak(seen, n)) {
        }
        if (n > kBound) throw std::bad_alloc();
    }
    if (void* p = std::malloc(n == 0 ? 1 : n)) return p;
    throw std::bad_alloc();
}

}  // namespace

void* operator new(std::size_t n) { return allocate(n); }
void* operator new[](std::size_t n) { return allocate(n); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }

namespace amp::tuning {
namespace {

// Arms the bound for one call and reports the largest allocation it made.
template <class F>
std::size_t LargestAllocationOf(F&& call) {
    largest = 0;
    armed = true;
    try {
        call();
    } catch (const std::bad_alloc&) {
        armed = false;
        ADD_FAILURE() << "an allocation above the bound";
    }
    armed = false;
    return largest;
}

// The device refuses every request, so every read fails at its first exchange; what it
// allocated before that is what the request's length alone made it allocate.
class AllocationBoundTest : public ::testing::Test {
protected:
    link_testing::FakeLink link_{link_testing::FakeLink::AnswerEveryRequest(1)};
    TuneTransfer transfer_{link_};
};

TEST_F(AllocationBoundTest, ParameterReadLengthDoesNotSizeAnAllocation) {
    const std::uint32_t lengths[] = {0xFFFFFFFFu, 0x80000000u, 0x10000001u};
    for (const std::uint32_t length : lengths) {
        SCOPED_TRACE(length);
        common::Result<std::vector<std::uint8_t>> read = common::Error("not run");
        const std::size_t most =
            LargestAllocationOf([&] { read = transfer_.AmpTuneEQMultiRead(0, length); });
        EXPECT_FALSE(read.Ok());
        EXPECT_LE(most, kBound);
        EXPECT_FALSE(link_.Device().Sent().empty()) << "the read reached the device";
    }
}

}  // namespace
}  // namespace amp::tuning
