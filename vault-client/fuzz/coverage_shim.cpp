// Edge coverage for libFuzzer from g++'s -fsanitize-coverage=trace-pc: every
// basic block calls the hook below, which counts the (previous, current)
// block pair in libFuzzer's extra-counters section.
#include <cstdint>

extern "C" {

__attribute__((section("__libfuzzer_extra_counters"), used))
std::uint8_t quillet_fuzz_edges[1 << 16];

namespace {
thread_local std::uintptr_t previous_block;
}

__attribute__((no_sanitize_address, no_sanitize_undefined)) void __sanitizer_cov_trace_pc() {
  const auto pc = reinterpret_cast<std::uintptr_t>(__builtin_return_address(0));
  const std::uintptr_t block = (pc ^ (pc >> 16)) & 0xFFFF;
  ++quillet_fuzz_edges[block ^ previous_block];
  previous_block = block >> 1;
}

// g++ also reports floating-point comparisons, which libFuzzer does not use.
void __sanitizer_cov_trace_cmpf(float, float) {}
void __sanitizer_cov_trace_cmpd(double, double) {}

}  // extern "C"
