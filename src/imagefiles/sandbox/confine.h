#pragma once

#include <QString>
#include <QtGlobal>

#include <cstdint>

// What a decoding process does to itself before it reads a byte of any file: it keeps no way to
// reach the file system, the network or other processes, and limits what it may consume.
namespace picunite::imagefiles::sandbox {

// no_new_privs, no core dumps, no file writes, few descriptors, Landlock without any file or
// network access where the kernel has it, and a seccomp filter that allows reads and writes on
// the descriptors the process holds, memory, futexes and threads of its own, clocks and exit.
// An open() is refused with EACCES and marks the decode as violated (violated()); a socket, an
// exec, a new process, ptrace or a signal to another process ends the process. Returns the
// Confined* bits of protocol.h, or 0 with `why` set when the kernel refuses the filter.
std::uint32_t confine(QString &why);

// Whether a forbidden call was refused since the last reset; the decode it happened in fails.
bool violated();
void resetViolated();

// Limits for the next piece of work: CPU seconds from now, and the address space in all (0: no
// limit on it). The process lowers and raises its own soft limits; the parent's clock backs them.
void limitWork(double cpuSeconds, quint64 addressSpace);
quint64 addressSpaceInUse();

} // namespace picunite::imagefiles::sandbox
