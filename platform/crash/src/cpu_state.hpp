#pragma once
// One thread's x86-64 registers, from a signal's context or from ptrace, in one neutral form.
// Errors: none. Threading: plain values; cpu_from_signal is async-signal-safe.
#include <cstdint>

#include <sys/ucontext.h>
#include <sys/user.h>

#if !defined(__x86_64__)
#error "the minidump writer knows the x86-64 register set only"
#endif

namespace quenzar::crash {

struct CpuState {
  std::uint64_t rax = 0, rbx = 0, rcx = 0, rdx = 0, rsi = 0, rdi = 0, rbp = 0, rsp = 0;
  std::uint64_t r8 = 0, r9 = 0, r10 = 0, r11 = 0, r12 = 0, r13 = 0, r14 = 0, r15 = 0;
  std::uint64_t rip = 0, eflags = 0;
  std::uint16_t cs = 0, ds = 0, es = 0, fs = 0, gs = 0, ss = 0;
  bool has_fxsave = false;
  std::uint8_t fxsave[512] = {};  // the FXSAVE image: x87, MXCSR, XMM0-15
};

// `fxsave` may be null (a context without floating-point state). Async-signal-safe.
void cpu_from_signal(CpuState& out, const greg_t* gregs, const void* fxsave);
CpuState cpu_from_ptrace(const user_regs_struct& regs, const user_fpregs_struct* fp);

}  // namespace quenzar::crash
