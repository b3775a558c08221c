// Copies x86-64 general and floating-point registers from a signal's context or from ptrace into
// the neutral CpuState.
#include "platform/crash/src/cpu_state.hpp"

#include <cstring>

namespace quenzar::crash {

// Two ways into the same CpuState: registers that a signal saved in its context, and registers
// that ptrace reads from a stopped thread. Both name each register, since the two sources keep
// them in different layouts, and both copy the floating-point image whole when there is one. The
// signal path fills an object its caller provides and does nothing but assign and copy memory, so
// it can run inside a handler.
void cpu_from_signal(CpuState& out, const greg_t* g, const void* fxsave) {
  auto u = [g](int i) { return static_cast<std::uint64_t>(g[i]); };
  out.rax = u(REG_RAX);
  out.rbx = u(REG_RBX);
  out.rcx = u(REG_RCX);
  out.rdx = u(REG_RDX);
  out.rsi = u(REG_RSI);
  out.rdi = u(REG_RDI);
  out.rbp = u(REG_RBP);
  out.rsp = u(REG_RSP);
  out.r8 = u(REG_R8);
  out.r9 = u(REG_R9);
  out.r10 = u(REG_R10);
  out.r11 = u(REG_R11);
  out.r12 = u(REG_R12);
  out.r13 = u(REG_R13);
  out.r14 = u(REG_R14);
  out.r15 = u(REG_R15);
  out.rip = u(REG_RIP);
  out.eflags = u(REG_EFL);
  // The kernel packs cs, gs, fs and ss into one word, 16 bits each.
  const std::uint64_t seg = u(REG_CSGSFS);
  // Each cast keeps the low 16 bits: 0x002b000000000033 gives cs 0x33, gs 0, fs 0 and ss 0x2b.
  out.cs = static_cast<std::uint16_t>(seg);
  out.gs = static_cast<std::uint16_t>(seg >> 16);
  out.fs = static_cast<std::uint16_t>(seg >> 32);
  out.ss = static_cast<std::uint16_t>(seg >> 48);
  // The signal context has no slot for these two.
  out.ds = out.es = 0;
  out.has_fxsave = fxsave != nullptr;
  // Without an image the old bytes of out.fxsave stay, so has_fxsave must be checked before they
  // are used.
  if (fxsave) std::memcpy(out.fxsave, fxsave, sizeof out.fxsave);
}

CpuState cpu_from_ptrace(const user_regs_struct& r, const user_fpregs_struct* fp) {
  CpuState c;
  c.rax = r.rax;
  c.rbx = r.rbx;
  c.rcx = r.rcx;
  c.rdx = r.rdx;
  c.rsi = r.rsi;
  c.rdi = r.rdi;
  c.rbp = r.rbp;
  c.rsp = r.rsp;
  c.r8 = r.r8;
  c.r9 = r.r9;
  c.r10 = r.r10;
  c.r11 = r.r11;
  c.r12 = r.r12;
  c.r13 = r.r13;
  c.r14 = r.r14;
  c.r15 = r.r15;
  c.rip = r.rip;
  c.eflags = r.eflags;
  c.cs = static_cast<std::uint16_t>(r.cs);
  c.ds = static_cast<std::uint16_t>(r.ds);
  c.es = static_cast<std::uint16_t>(r.es);
  c.fs = static_cast<std::uint16_t>(r.fs);
  c.gs = static_cast<std::uint16_t>(r.gs);
  c.ss = static_cast<std::uint16_t>(r.ss);
  // The copy below takes the whole structure, so a size mismatch has to stop the build.
  static_assert(sizeof(user_fpregs_struct) == sizeof c.fxsave);
  c.has_fxsave = fp != nullptr;
  if (fp) std::memcpy(c.fxsave, fp, sizeof c.fxsave);
  return c;
}

}  // namespace quenzar::crash
